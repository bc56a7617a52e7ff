#pragma once

// What the updater needs to know about the bundle it keeps up to date, read from the bundle's
// Contents/Info.plist (through plist::InfoPropertyList):
//   KestrowUpdateFeedURL      string  the appcast's address (https or file)
//   KestrowUpdatePublicKey    string  base64 of the 32-byte Ed25519 key that signs the archives
//   CFBundleVersion           string  the installed build (a whole number)
// A key that is missing or not a string, or a file that cannot be read, reads as the empty text.
// A plain value; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrow::update {

struct UpdaterConfiguration {
    static constexpr const char* feedURLKey = "KestrowUpdateFeedURL";
    static constexpr const char* publicKeyKey = "KestrowUpdatePublicKey";

    std::filesystem::path bundle;
    std::string feedURL;
    std::string publicKey;
    // Absent when CFBundleVersion is missing or not a whole number: every build in the feed is newer.
    std::optional<int64_t> installedBuild;

    static UpdaterConfiguration fromBundle(const std::filesystem::path& bundle);
};

} // namespace kestrow::update
