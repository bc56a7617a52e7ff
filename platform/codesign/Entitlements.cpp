/*
 * Parses an entitlements property list once and answers later questions from plain containers,
 * without going back to libplist. fromXml() fills three views of the same dictionary: the XML
 * text, the strings under each key, and the set of keys that are true. matches() reads the second
 * and grants() the third, so neither changes anything.
 */
#include "platform/codesign/Entitlements.hpp"

#include "platform/codesign/PropertyListXml.hpp"

#include <algorithm>
#include <cstdlib>

namespace kestrow::codesign {

namespace {

// libplist hands out a copy that the caller must free; a null result becomes an empty string.
std::string stringValue(plist_t node)
{
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string result = value ? value : "";
    free(value);
    return result;
}

} // namespace

Entitlements::Entitlements()
{
    PlistPtr empty(plist_new_dict());
    m_xml = propertyListToXml(static_cast<plist_t>(empty.get()));
}

std::expected<Entitlements, CodeSignError> Entitlements::fromXml(std::string_view xml)
{
    auto root = parseXmlPropertyList(xml);
    if (!root)
        return std::unexpected(root.error());
    auto dict = static_cast<plist_t>(root->get());
    if (plist_get_node_type(dict) != PLIST_DICT)
        return std::unexpected(
            CodeSignError::make(CodeSignError::Kind::MalformedSignature, "entitlements are not a dictionary"));

    Entitlements entitlements;
    // The text is written anew from the parsed tree, so it can differ in layout from the input.
    entitlements.m_xml = propertyListToXml(dict);
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(dict, &iterator);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iterator, &key, &value);
        // A null key marks the end of the dictionary.
        if (!key)
            break;
        std::vector<std::string> strings;
        if (plist_get_node_type(value) == PLIST_BOOLEAN) {
            uint8_t granted = 0;
            plist_get_bool_val(value, &granted);
            // A false boolean is not granted, yet its key still enters m_strings below with an
            // empty list.
            if (granted)
                entitlements.m_granted.emplace(key);
        } else if (plist_get_node_type(value) == PLIST_STRING) {
            strings.push_back(stringValue(value));
        } else if (plist_get_node_type(value) == PLIST_ARRAY) {
            uint32_t count = plist_array_get_size(value);
            for (uint32_t i = 0; i < count; ++i) {
                plist_t element = plist_array_get_item(value, i);
                // Other element types are dropped: an array of "a", 5 and "b" is kept as "a" and
                // "b".
                if (plist_get_node_type(element) == PLIST_STRING)
                    strings.push_back(stringValue(element));
            }
        }
        entitlements.m_strings.emplace(key, std::move(strings));
        free(key);
    }
    free(iterator);
    return entitlements;
}

bool Entitlements::grants(std::string_view key) const
{
    return m_granted.find(key) != m_granted.end();
}

bool Entitlements::matches(std::string_view key, std::string_view value) const
{
    auto entry = m_strings.find(key);
    if (entry == m_strings.end())
        return false;
    return std::ranges::find(entry->second, value) != entry->second.end();
}

} // namespace kestrow::codesign
