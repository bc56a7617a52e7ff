/*
 * Reads values out of a libplist tree through borrowed node pointers. The typed getters first ask
 * type() and give absent on a mismatch; get, entries and elements hand out further Nodes that
 * point into the same tree. Strings and keys are copied out, so they outlive the tree, but the
 * Nodes do not.
 */
#include "platform/plist/Node.hpp"

#include "platform/plist/DateConversion.hpp"

#include <plist/plist.h>

#include <cstdlib>

namespace kestrow::plist {

Type Node::type() const
{
    switch (plist_get_node_type(m_node)) {
    case PLIST_BOOLEAN:
        return Type::boolean;
    case PLIST_UINT:
        return Type::integer;
    case PLIST_REAL:
        return Type::real;
    case PLIST_STRING:
        return Type::string;
    case PLIST_ARRAY:
        return Type::array;
    case PLIST_DICT:
        return Type::dictionary;
    case PLIST_DATE:
        return Type::date;
    case PLIST_DATA:
        return Type::data;
    // libplist has further kinds, such as UID nodes; they land here, and no getter accepts them.
    default:
        return Type::other;
    }
}

std::optional<bool> Node::boolean() const
{
    // Without this check a node of another type would leave the zero below untouched and read as
    // false; the number getters check for the same reason.
    if (type() != Type::boolean)
        return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(m_node, &value);
    return value != 0;
}

std::optional<int64_t> Node::integer() const
{
    if (type() != Type::integer)
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(m_node, &value);
    // The bits are kept as they are, so 18446744073709551615 reads as -1.
    return static_cast<int64_t>(value);
}

std::optional<double> Node::real() const
{
    if (type() != Type::real)
        return std::nullopt;
    double value = 0;
    plist_get_real_val(m_node, &value);
    return value;
}

std::optional<std::string> Node::string() const
{
    if (type() != Type::string)
        return std::nullopt;
    uint64_t length = 0;
    // The pointer leads into the node's own storage, so it is copied with its length and must not
    // be freed.
    const char* text = plist_get_string_ptr(m_node, &length);
    if (!text)
        return std::nullopt;
    return std::string(text, length);
}

std::optional<Date> Node::date() const
{
    if (type() != Type::date)
        return std::nullopt;
    int32_t seconds = 0;
    int32_t microseconds = 0;
    plist_get_date_val(m_node, &seconds, &microseconds);
    return fromLibplistDate({ seconds, microseconds });
}

std::optional<Node> Node::get(const std::string& key) const
{
    if (type() != Type::dictionary)
        return std::nullopt;
    plist_t value = plist_dict_get_item(m_node, key.c_str());
    if (!value)
        return std::nullopt;
    return Node(value);
}

std::vector<std::pair<std::string, Node>> Node::entries() const
{
    std::vector<std::pair<std::string, Node>> result;
    if (type() != Type::dictionary)
        return result;
    // The iterator and each key are allocated by libplist and freed here; the values stay part of
    // the tree and must not be freed.
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(m_node, &iterator);
    if (!iterator)
        return result;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(m_node, iterator, &key, &value);
        // A missing value is the only sign that the iteration has ended.
        if (!value) {
            std::free(key);
            break;
        }
        // The key is copied before it is freed on the next line.
        result.emplace_back(key ? std::string(key) : std::string(), Node(value));
        std::free(key);
    }
    std::free(iterator);
    return result;
}

std::vector<Node> Node::elements() const
{
    std::vector<Node> result;
    if (type() != Type::array)
        return result;
    uint32_t count = plist_array_get_size(m_node);
    result.reserve(count);
    for (uint32_t index = 0; index < count; ++index)
        result.emplace_back(plist_array_get_item(m_node, index));
    return result;
}

} // namespace kestrow::plist
