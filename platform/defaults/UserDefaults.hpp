#pragma once

// The user defaults of one domain (an application's or a service's identifier): a property list
// dictionary kept in ${XDG_CONFIG_HOME:-~/.config}/kestrow/defaults/<domain>.plist.
//
// Values are read from the file on every call, so a value written by another process is seen at
// once. Writes replace the whole file atomically (see system::replaceFileAtomically), in the
// binary encoding so that dates keep their microseconds, and keep every other entry as it was,
// whatever its type. Two processes that write the same domain at the same
// moment may lose one write: the last rename wins, and neither file is ever torn.
//
// Reading never fails loudly: a missing file, one that is not a property list with a dictionary at
// its root, one above maxFileBytes, or a value of another type reads as absent. A write over a file
// that is unreadable in that way starts a fresh dictionary.
//
// A UserDefaults is a plain value holding the file's path; any thread may use it, but two threads
// writing the same domain race as two processes do.

#include "platform/plist/Node.hpp"
#include "platform/system/Error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrow::defaults {

using plist::Date;

class UserDefaults {
public:
    static constexpr size_t maxFileBytes = 1024 * 1024;

    // The domain must be one safe file-name component: letters, digits, '.', '-' and '_', at most
    // 200 bytes, not "." or ".." (EINVAL otherwise). The directory is made (0700) on first write.
    static std::expected<UserDefaults, Error> create(std::string_view domain);
    // The same, under an explicit directory instead of the user's configuration directory.
    static std::expected<UserDefaults, Error> create(std::string_view domain, const std::filesystem::path& directory);

    static bool isValidDomain(std::string_view domain);

    std::optional<Date> date(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;

    // Fails when the file cannot be written, the key or text holds a NUL character, or the date lies
    // outside what a property-list date holds here (late 1932 to early 2069).
    std::expected<void, Error> setDate(const std::string& key, Date value);
    std::expected<void, Error> setBoolean(const std::string& key, bool value);
    std::expected<void, Error> setString(const std::string& key, const std::string& value);

    const std::filesystem::path& filePath() const { return m_filePath; }

private:
    explicit UserDefaults(std::filesystem::path filePath) : m_filePath(std::move(filePath)) {}

    std::expected<void, Error> setValue(const std::string& key, void* item);

    std::filesystem::path m_filePath;
};

} // namespace kestrow::defaults
