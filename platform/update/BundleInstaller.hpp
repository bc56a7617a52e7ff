#pragma once

// Installs a new build of the app bundle from a downloaded archive:
//   1. the archive is checked against the Ed25519 signature of the feed (whole file, before it is
//      opened as an archive: an unsigned archive is never unpacked);
//   2. it is unpacked into a staging folder beside the bundle (".<bundle name>.update-XXXXXX" in the
//      same parent, so that both lie on one file system);
//   3. the staged bundle must carry an Info.plist whose CFBundleVersion is the build the feed
//      announced, and its CFBundleExecutable under Contents/MacOS;
//   4. staged and installed bundle trade places in one step (renameat2 RENAME_EXCHANGE), so that the
//      bundle's path always holds a whole bundle, old or new;
//   5. the old bundle, now in the staging folder, is removed with the folder.
// A failure before step 4 leaves the installed bundle exactly as it was. Staging folders left by an
// update that was cut short are removed by removeLeftovers(). Blocking; call on a worker thread.
//
// A bundle that the system's package manager installed is that package manager's to update: the
// updater neither downloads nor installs anything for it (isManagedByPackageManager()). A bundle
// counts as such when its package says so with the file Contents/Resources/PackageManaged (any
// content; a distribution's package adds it), or when this user could not replace it anyway: its
// parent folder or the bundle's own folder is not writable for this user (a system-wide install,
// a read-only file system).

#include "platform/update/Appcast.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace kestrow::update {

class BundleInstaller {
public:
    static constexpr uint64_t maxArchiveBytes = 1024ull * 1024 * 1024;

    // Verifies, unpacks and swaps; archiveFd is the downloaded archive.
    static std::expected<void, std::string> install(const std::filesystem::path& bundle, int archiveFd,
        const AppcastItem& item, const std::string& publicKeyBase64);

    // A new, private staging folder beside the bundle.
    static std::expected<std::filesystem::path, std::string> makeStagingDirectory(const std::filesystem::path& bundle);

    static void removeLeftovers(const std::filesystem::path& bundle);

    static constexpr const char* packageManagedMarker = "Contents/Resources/PackageManaged";
    // Cheap (a few access checks); any thread.
    static bool isManagedByPackageManager(const std::filesystem::path& bundle);
};

} // namespace kestrow::update
