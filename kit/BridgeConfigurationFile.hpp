#pragma once

#include "platform/system/Export.hpp"

// The values of "BridgeConfiguration.plist" in the host app bundle's Contents/Resources, the one file
// from which both the service and the host app take the app group and the service bundle identifier
// (and so find the same running marker).
//
// The file is a property list (XML or binary) whose root is a dictionary from strings to strings.
// Any value that is not a string, even under a key nobody reads, makes the whole file unreadable for
// every reader. Keys other than the three below are ignored. A plain value; read() may be called
// from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrow {

struct KESTROW_EXPORT BridgeConfigurationFile {
    static constexpr std::string_view fileName = "BridgeConfiguration.plist";
    static constexpr std::string_view appGroupKey = "AppGroup";
    static constexpr std::string_view teamIDKey = "TeamID";
    static constexpr std::string_view serviceBundleIDKey = "ServiceBundleID";

    std::string appGroup;
    std::string serviceBundleID;
    // Only the service needs the team; the app reads the file without it.
    std::optional<std::string> teamID;

    // Absent when the file is missing or unreadable, or lacks "AppGroup" or "ServiceBundleID".
    static std::optional<BridgeConfigurationFile> read(const std::filesystem::path& path);
};

} // namespace kestrow
