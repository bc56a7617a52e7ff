/*
 * Turns typed reads and writes of one key into operations on a whole property list file. A read
 * parses the file through the bounded reader and asks the node under the key for the wanted type.
 * A write builds a libplist node, puts it into an editable copy of the current dictionary, encodes
 * that as binary and replaces the file. No parsed data is kept between calls; the path is the only
 * state.
 */
#include "platform/defaults/UserDefaults.hpp"

#include "platform/plist/DateConversion.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/system/System.hpp"

#include <memory>
#include <plist/plist.h>

namespace kestrow::defaults {

namespace {

struct FreePlist {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using OwnedPlist = std::unique_ptr<void, FreePlist>;

// Folds a failed read and a root that is not a dictionary into one empty result, so callers need
// not tell them apart.
std::optional<plist::PropertyList> readDictionary(const std::filesystem::path& path)
{
    auto list = plist::PropertyList::readFile(path, UserDefaults::maxFileBytes);
    if (!list || list->root().type() != plist::Type::dictionary)
        return std::nullopt;
    return std::move(*list);
}

// The current dictionary as a libplist tree that can be changed, or a fresh one. It goes through
// the bounded reader first: libplist's own parser recurses without limit.
OwnedPlist editableDictionary(const std::filesystem::path& path)
{
    if (auto list = readDictionary(path)) {
        // Whatever encoding the file used, it is handed to libplist as binary, so one parser call
        // covers them all.
        if (auto bytes = list->serialize(plist::Format::binary)) {
            plist_t root = nullptr;
            plist_from_bin(reinterpret_cast<const char*>(bytes->data()), static_cast<uint32_t>(bytes->size()), &root);
            if (root && plist_get_node_type(root) == PLIST_DICT)
                return OwnedPlist(root);
            // No OwnedPlist holds this root yet, so it has to be freed by hand before falling
            // through to the fresh dictionary.
            plist_free(root);
        }
    }
    return OwnedPlist(plist_new_dict());
}

} // namespace

bool UserDefaults::isValidDomain(std::string_view domain)
{
    if (domain.empty() || domain.size() > 200 || domain == "." || domain == "..")
        return false;
    for (char c : domain) {
        // The ranges are spelled out so that the locale has no say. Both bytes of a UTF-8 "é" fall
        // outside them, as do '/' and NUL.
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!safe)
            return false;
    }
    return true;
}

std::expected<UserDefaults, Error> UserDefaults::create(std::string_view domain)
{
    auto config = system::configDirectory();
    if (!config)
        return std::unexpected(config.error());
    return create(domain, std::filesystem::path(*config) / "kestrow" / "defaults");
}

std::expected<UserDefaults, Error> UserDefaults::create(std::string_view domain, const std::filesystem::path& directory)
{
    // Checked before the path is joined: a domain such as "../x" would otherwise name a file
    // outside the directory.
    if (!isValidDomain(domain))
        return std::unexpected(Error::withCode("defaults domain", EINVAL));
    return UserDefaults(directory / (std::string(domain) + ".plist"));
}

namespace {

// The value under key, read by one of Node's typed readers; absent on any failure.
template<typename T>
std::optional<T> readValue(const std::filesystem::path& path, const std::string& key, std::optional<T> (plist::Node::*read)() const)
{
    auto list = readDictionary(path);
    if (!list)
        return std::nullopt;
    auto node = list->root().get(key);
    return node ? ((*node).*read)() : std::nullopt;
}

} // namespace

std::optional<Date> UserDefaults::date(const std::string& key) const
{
    return readValue(m_filePath, key, &plist::Node::date);
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const
{
    return readValue(m_filePath, key, &plist::Node::boolean);
}

std::optional<std::string> UserDefaults::string(const std::string& key) const
{
    return readValue(m_filePath, key, &plist::Node::string);
}

std::expected<void, Error> UserDefaults::setDate(const std::string& key, Date value)
{
    // Converted before any node exists, so a date out of range returns with nothing to free.
    auto date = plist::toLibplistDate(value);
    if (!date)
        return std::unexpected(Error::withCode("setDate", EINVAL));
    return setValue(key, plist_new_date(date->seconds, date->microseconds));
}

std::expected<void, Error> UserDefaults::setBoolean(const std::string& key, bool value)
{
    return setValue(key, plist_new_bool(value ? 1 : 0));
}

std::expected<void, Error> UserDefaults::setString(const std::string& key, const std::string& value)
{
    // libplist takes a C string, which ends at the first NUL: "a\0b" would be stored as "a".
    if (value.find('\0') != std::string::npos)
        return std::unexpected(Error::withCode("setString", EINVAL));
    return setValue(key, plist_new_string(value.c_str()));
}

std::expected<void, Error> UserDefaults::setValue(const std::string& key, void* item)
{
    // Takes ownership at once, so the early return for a bad key still frees the node.
    OwnedPlist owned(item);
    if (key.find('\0') != std::string::npos)
        return std::unexpected(Error::withCode("defaults key", EINVAL));
    auto root = editableDictionary(m_filePath);
    // The dictionary owns the item from here on, hence release(); keeping it in owned as well
    // would free it twice. An entry already under the key is replaced.
    plist_dict_set_item(static_cast<plist_t>(root.get()), key.c_str(), static_cast<plist_t>(owned.release()));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(root.get()), &bytes, &length);
    if (!bytes)
        return std::unexpected(Error::withCode("plist_to_bin", EINVAL));
    // The buffer was allocated by libplist and goes back through its own free function on every
    // return below.
    std::unique_ptr<char, void (*)(char*)> binary(bytes, [](char* p) { plist_to_bin_free(p); });
    // The directory must exist before the file can be put in it, and the first write is what
    // creates it.
    auto made = system::makeDirectories(m_filePath.parent_path().string(), 0700);
    if (!made)
        return std::unexpected(made.error());
    return system::replaceFileAtomically(m_filePath.string(),
        std::as_bytes(std::span(binary.get(), length)), 0600);
}

} // namespace kestrow::defaults
