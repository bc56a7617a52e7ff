#include "platform/codesign/PropertyListXml.hpp"

#include <cstdlib>

namespace kestrow::codesign {

namespace {

using Kind = CodeSignError::Kind;

// Walks the markup of an XML text and answers whether its dict/array nesting stays within the
// bound. Character data may not contain '<' in XML, so every '<' starts markup. Processing
// instructions and the document type are skipped whole; comments, CDATA sections and an internal
// document type subset are refused, because text inside them could hide markup from this scan.
bool nestingWithinBound(std::string_view xml)
{
    int depth = 0;
    size_t at = 0;
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        std::string_view rest = xml.substr(at);
        if (rest.starts_with("<?")) {
            size_t end = rest.find("?>");
            if (end == std::string_view::npos)
                return false;
            at += end + 2;
            continue;
        }
        if (rest.starts_with("<!DOCTYPE")) {
            size_t end = rest.find('>');
            if (end == std::string_view::npos || rest.substr(0, end).find('[') != std::string_view::npos)
                return false;
            at += end + 1;
            continue;
        }
        if (rest.starts_with("<!"))
            return false;
        size_t end = rest.find('>');
        if (end == std::string_view::npos)
            return false;
        std::string_view tag = rest.substr(1, end - 1);
        bool closing = tag.starts_with('/');
        if (closing)
            tag.remove_prefix(1);
        bool selfClosing = tag.ends_with('/');
        size_t nameEnd = tag.find_first_of(" \t\r\n/");
        std::string_view name = tag.substr(0, nameEnd);
        if (name == "dict" || name == "array") {
            if (closing) {
                if (--depth < 0)
                    return false;
            } else if (!selfClosing && ++depth > maximumPropertyListDepth) {
                return false;
            }
        }
        at += end + 1;
    }
    return true;
}

} // namespace

std::expected<PlistPtr, CodeSignError> parseXmlPropertyList(std::string_view xml)
{
    if (xml.size() > maximumPropertyListSize)
        return std::unexpected(CodeSignError::make(Kind::MalformedSignature, "property list too large"));
    if (!xml.starts_with("<?xml") && !xml.starts_with("<plist") && !xml.starts_with("<!DOCTYPE"))
        return std::unexpected(CodeSignError::make(Kind::MalformedSignature, "property list is not XML"));
    if (!nestingWithinBound(xml))
        return std::unexpected(CodeSignError::make(Kind::MalformedSignature, "property list nested too deeply"));
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
    if (!node)
        return std::unexpected(CodeSignError::make(Kind::MalformedSignature, "property list does not parse"));
    return PlistPtr(node);
}

std::string propertyListToXml(plist_t node)
{
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &text, &length);
    if (!text)
        return {};
    std::string result(text, length);
    plist_to_xml_free(text);
    return result;
}

} // namespace kestrow::codesign
