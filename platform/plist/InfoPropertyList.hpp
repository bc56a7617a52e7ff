#pragma once

// The information property list of an app bundle, <bundle>/Contents/Info.plist, in either
// encoding: the one reader of that file for the service, the updater and the app.
//
// read() takes the file as it is at that moment and keeps it parsed, so that every key taken from
// one InfoPropertyList comes from the same version of the file even while an update replaces the
// bundle; nothing is cached between reads. The file is opened without blocking and read only when
// it is a regular file of at most maxBytes (far more than any bundle's keys need), and the root
// must be a dictionary. Each failure has its own Failure value, so that a caller can say which one
// it met; most callers fold them into one answer of their own (an absent build, an empty text, a
// refusal), in one place.
//
// The value owns its parsed list and is move-only; it may be read from any thread.

#include "platform/plist/PropertyList.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace kestrow::plist {

class InfoPropertyList {
public:
    static constexpr size_t maxBytes = 1024 * 1024;

    // The keys that this system's code reads; the updater's own keys are in UpdaterConfiguration.
    static constexpr const char* bundleExecutableKey = "CFBundleExecutable";
    static constexpr const char* bundleIdentifierKey = "CFBundleIdentifier";
    static constexpr const char* bundleVersionKey = "CFBundleVersion";

    enum class Failure {
        // Nothing at Contents/Info.plist, or no such bundle or Contents folder.
        noFile,
        // Something other than a regular file is there, or it cannot be opened or read.
        unreadable,
        // The file holds more than maxBytes.
        tooLarge,
        // Neither encoding parses, or the list nests deeper than PropertyList admits.
        notAPropertyList,
        // The root is an array or a single value.
        notADictionary,
        // string(): the dictionary has no such key.
        noSuchKey,
        // string(): the key holds another type (a number, a Boolean, a date, data, an array, a
        // dictionary).
        notAString,
    };

    static std::expected<InfoPropertyList, Failure> read(const std::filesystem::path& bundle);
    // read(bundle), then string(key): for a caller that needs a single key.
    static std::expected<std::string, Failure> readString(const std::filesystem::path& bundle, const std::string& key);

    // The text under key; an empty string is a string.
    std::expected<std::string, Failure> string(const std::string& key) const;

private:
    explicit InfoPropertyList(PropertyList list) : m_list(std::move(list)) {}

    PropertyList m_list;
};

} // namespace kestrow::plist
