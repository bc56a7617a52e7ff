/*
 * Turns encoded bytes into an owned libplist tree and back, and edits the tree's root dictionary.
 * Input passes a size check, then a nesting or object-count check chosen by its header, and only
 * then reaches libplist. File reading goes through the same path as memory. The setters build a
 * detached libplist node and hand it to one shared step that either attaches it to the root or
 * frees it.
 */
#include "platform/plist/PropertyList.hpp"

#include "platform/plist/DateConversion.hpp"
#include "platform/plist/NestingLimit.hpp"
#include "platform/system/BoundedFile.hpp"

#include <plist/plist.h>

#include <cstring>

namespace kestrow::plist {

namespace {

bool isBinary(std::span<const std::byte> data)
{
    // The size test comes first, so memcmp never reads past the end of a shorter input.
    return data.size() >= 8 && std::memcmp(data.data(), "bplist00", 8) == 0;
}

std::unexpected<Error> failure(const char* call, int code)
{
    return std::unexpected(Error::withCode(call, code));
}

} // namespace

void PropertyList::FreeNode::operator()(void* node) const
{
    plist_free(node);
}

PropertyList PropertyList::makeDictionary()
{
    return PropertyList(plist_new_dict());
}

std::expected<PropertyList, Error> PropertyList::parse(std::span<const std::byte> data)
{
    if (data.empty())
        return failure("plist_from_memory", EINVAL);
    if (data.size() > maxParseBytes)
        return failure("plist_from_memory", E2BIG);
    // The two encodings need different checks: a binary list has no tags to count, and XML text
    // has no trailer to read.
    bool withinBounds = isBinary(data) ? binaryObjectCountWithin(data, maxBinaryObjects)
                                       : xmlNestingWithin(data, maxNesting);
    if (!withinBounds)
        return failure("plist_from_memory", E2BIG);
    plist_t root = nullptr;
    // The cast to 32 bits loses nothing, because sizes above 16 MiB were refused above.
    plist_from_memory(reinterpret_cast<const char*>(data.data()), static_cast<uint32_t>(data.size()), &root);
    // Success is judged by the root alone: it starts as null, so a parse that sets nothing is
    // reported as EINVAL.
    if (!root)
        return failure("plist_from_memory", EINVAL);
    return PropertyList(root);
}

std::expected<PropertyList, Error> PropertyList::readFile(const std::filesystem::path& path, size_t maxBytes)
{
    auto contents = system::readBoundedFile(path, maxBytes);
    if (!contents)
        return std::unexpected(contents.error());
    return parse(*contents);
}

std::expected<std::vector<std::byte>, Error> PropertyList::serialize(Format format) const
{
    char* text = nullptr;
    uint32_t length = 0;
    if (format == Format::xml)
        plist_to_xml(m_root.get(), &text, &length);
    else
        plist_to_bin(m_root.get(), &text, &length);
    if (!text)
        return failure(format == Format::xml ? "plist_to_xml" : "plist_to_bin", EINVAL);
    auto bytes = reinterpret_cast<const std::byte*>(text);
    // The bytes are copied because libplist allocated the buffer, which goes back through the free
    // function of the same encoding.
    std::vector<std::byte> result(bytes, bytes + length);
    if (format == Format::xml)
        plist_to_xml_free(text);
    else
        plist_to_bin_free(text);
    return result;
}

std::expected<void, Error> PropertyList::setItem(const std::string& key, void* item, const char* call)
{
    if (!item)
        return failure(call, ENOMEM);
    // libplist takes C strings; an embedded NUL would silently cut the key short.
    if (plist_get_node_type(m_root.get()) != PLIST_DICT || key.find('\0') != std::string::npos) {
        // Until it is attached, the item belongs to this method, so a refusal has to free it.
        // After plist_dict_set_item the tree owns it.
        plist_free(item);
        return failure(call, EINVAL);
    }
    plist_dict_set_item(m_root.get(), key.c_str(), item);
    return {};
}

std::expected<void, Error> PropertyList::setString(const std::string& key, const std::string& value)
{
    // Checked before the node is made, since c_str() would end the text at the first NUL.
    if (value.find('\0') != std::string::npos)
        return failure("setString", EINVAL);
    return setItem(key, plist_new_string(value.c_str()), "setString");
}

std::expected<void, Error> PropertyList::setDate(const std::string& key, Date value)
{
    auto date = toLibplistDate(value);
    if (!date)
        return failure("setDate", EINVAL);
    return setItem(key, plist_new_date(date->seconds, date->microseconds), "setDate");
}

} // namespace kestrow::plist
