#pragma once

// Test material for updates: an Ed25519 key pair, tar.gz archives built entry by entry (including
// the hostile kinds), minimal bundles and their archives, and appcasts. Test code only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrow::update::testing {

struct SigningKey {
    std::string publicKeyBase64;
    std::vector<unsigned char> secretKey;

    static SigningKey generate();
    std::string signFile(const std::filesystem::path& file) const;
};

struct ArchiveEntry {
    enum class Type { file, directory, symlink, hardlink, fifo };
    std::string name;
    Type type = Type::file;
    std::string content;
    std::string linkTarget;
    mode_t mode = 0644;

    static ArchiveEntry file(std::string name, std::string content, mode_t mode = 0644) { return { std::move(name), Type::file, std::move(content), {}, mode }; }
    static ArchiveEntry directory(std::string name) { return { std::move(name), Type::directory, {}, {}, 0755 }; }
    static ArchiveEntry symlink(std::string name, std::string target) { return { std::move(name), Type::symlink, {}, std::move(target), 0777 }; }
    static ArchiveEntry hardlink(std::string name, std::string target) { return { std::move(name), Type::hardlink, {}, std::move(target), 0644 }; }
    static ArchiveEntry fifo(std::string name) { return { std::move(name), Type::fifo, {}, {}, 0644 }; }
};

void writeTarGz(const std::filesystem::path& archive, const std::vector<ArchiveEntry>& entries);

// The Info.plist text of a bundle of the given build, with the updater's keys when given.
std::string infoPlist(const std::string& build, const std::string& feedURL = {}, const std::string& publicKey = {});

// Entries of "Kestrow.app" with Info.plist, the program Contents/MacOS/Kestrow (a script that
// prints the build) and a marker file Contents/Resources/build.txt.
std::vector<ArchiveEntry> bundleEntries(int64_t build, const std::string& feedURL = {}, const std::string& publicKey = {});
// The same bundle as a folder.
void writeBundle(const std::filesystem::path& bundle, int64_t build, const std::string& feedURL = {},
    const std::string& publicKey = {});

struct FeedItem {
    int64_t build;
    std::string url;
    uint64_t length;
    std::string signature;
};
std::string appcast(const std::vector<FeedItem>& items);

std::string fileURL(const std::filesystem::path& path);

// Serves the main queue until done() or a generous deadline, as the app's event loop does.
bool runMainUntil(const std::function<bool()>& done);

} // namespace kestrow::update::testing
