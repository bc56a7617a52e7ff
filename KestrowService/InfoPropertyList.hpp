#pragma once

// Reads one string entry of an app bundle's information property list
// (<bundle>/Contents/Info.plist, XML or binary). The file is read afresh on every call.
// Absent when the file is missing, unreadable, larger than maxInfoPropertyListBytes, not a
// property list, has no dictionary at its root, or the entry is missing or not a string.
// No state; any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrow {

inline constexpr size_t maxInfoPropertyListBytes = 1024 * 1024;

std::optional<std::string> infoPropertyListString(const std::filesystem::path& appURL, const std::string& key);

} // namespace kestrow
