/*
 * Replaces an installed bundle by passing one archive descriptor through signature check,
 * unpacking, content check and an exchange of paths, where the first step that fails ends the
 * install with its sentence. The staging folder's name ties the methods together:
 * makeStagingDirectory() creates it, a scoped owner deletes it when install() returns, and
 * removeLeftovers() finds by prefix what a killed process left. No state is kept between calls, so
 * removeLeftovers() must not run during an install() of the same bundle, whose live folder matches
 * the prefix too.
 */
#include "platform/update/BundleInstaller.hpp"

#include "platform/plist/InfoPropertyList.hpp"
#include "platform/update/ArchiveExtractor.hpp"
#include "platform/update/SignatureVerifier.hpp"
#include "platform/update/UpdateFailure.hpp"

#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace kestrow::update {

namespace {

// Shared by creation and cleanup, which must agree on it: "Kestrow.app" gives
// ".Kestrow.app.update-".
std::string stagingPrefix(const std::filesystem::path& bundle)
{
    return "." + bundle.filename().string() + ".update-";
}

// A staging folder and everything in it goes when this does.
class StagingDirectory {
public:
    explicit StagingDirectory(std::filesystem::path path) : m_path(std::move(path)) {}
    // A copy would delete the folder while the other owner still uses it.
    StagingDirectory(const StagingDirectory&) = delete;
    StagingDirectory& operator=(const StagingDirectory&) = delete;
    ~StagingDirectory()
    {
        // The error_code overload keeps a failed removal from throwing out of a destructor; what
        // remains is left for removeLeftovers().
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::expected<void, std::string> checkStagedBundle(const std::filesystem::path& staged, int64_t build)
{
    auto info = plist::InfoPropertyList::read(staged);
    if (!info)
        return std::unexpected("The update holds no readable Info.plist.");
    auto version = info->string(plist::InfoPropertyList::bundleVersionKey);
    // An unparsable version gives an empty optional, which compares unequal to any build, so "43"
    // passes for build 43 while "43.1" is refused.
    if (!version || parseBuildNumber(*version) != build)
        return std::unexpected("The update's build number is not the one the feed announced.");
    auto executable = info->string(plist::InfoPropertyList::bundleExecutableKey);
    std::error_code error;
    // A slash could lead the path out of Contents/MacOS. With the error_code a missing file reads
    // as false instead of throwing.
    if (!executable || executable->empty() || executable->find('/') != std::string::npos
        || !std::filesystem::is_regular_file(staged / "Contents/MacOS" / *executable, error))
        return std::unexpected("The update holds no program.");
    return {};
}

} // namespace

std::expected<std::filesystem::path, std::string> BundleInstaller::makeStagingDirectory(const std::filesystem::path& bundle)
{
    // mkdtemp overwrites the six X in place, so the string must be writable and holds the final
    // path afterwards.
    std::string pattern = (bundle.parent_path() / (stagingPrefix(bundle) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        // Saved first, because building the message's arguments may change errno.
        int error = errno;
        return std::unexpected(failureMessage(UpdateStep::prepare, bundle.parent_path(), error));
    }
    return std::filesystem::path(pattern);
}

bool BundleInstaller::isManagedByPackageManager(const std::filesystem::path& bundle)
{
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link counts as the marker.
    if (std::filesystem::exists(std::filesystem::symlink_status(bundle / packageManagedMarker, error)))
        return true;
    // The swap renames both the bundle's entry in its folder and the bundle's own ".." entry, so both
    // folders must be writable; checked with the effective ids, as the rename will be.
    for (const auto& folder : { bundle.parent_path(), bundle }) {
        if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0)
            return true;
    }
    return false;
}

void BundleInstaller::removeLeftovers(const std::filesystem::path& bundle)
{
    std::error_code error;
    auto prefix = stagingPrefix(bundle);
    for (auto it = std::filesystem::directory_iterator(bundle.parent_path(), error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        // is_directory follows links, hence the separate test that leaves a symbolic link of that
        // name alone.
        if (it->path().filename().string().starts_with(prefix) && it->is_directory(error) && !it->is_symlink(error)) {
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
        }
    }
}

std::expected<void, std::string> BundleInstaller::install(const std::filesystem::path& bundle, int archiveFd,
    const AppcastItem& item, const std::string& publicKeyBase64)
{
    auto verified = verifyFileSignature(archiveFd, publicKeyBase64, item.edSignature);
    if (!verified)
        return std::unexpected(verified.error());
    // The outer result says whether the file could be checked, the inner bool whether the
    // signature matched; both must hold before unpacking.
    if (!*verified)
        return std::unexpected("The update's signature is not valid. It was not installed.");

    auto stagingPath = makeStagingDirectory(bundle);
    if (!stagingPath)
        return std::unexpected(stagingPath.error());
    // From here each return deletes the folder: the rejected update after a failure, the old
    // bundle after the exchange.
    StagingDirectory staging(std::move(*stagingPath));
    auto staged = extractBundleArchive(archiveFd, staging.path(), bundle.filename().string());
    if (!staged)
        return std::unexpected(staged.error());
    if (auto checked = checkStagedBundle(*staged, item.build); !checked)
        return checked;
    // The exchange needs both paths to exist on one file system. Afterwards the staged path names
    // the old bundle.
    if (::renameat2(AT_FDCWD, staged->c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) < 0) {
        int error = errno;
        return std::unexpected(failureMessage(UpdateStep::replace, bundle.parent_path(), error));
    }
    return {};
}

} // namespace kestrow::update
