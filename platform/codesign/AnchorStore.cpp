/*
 * Collects self-signed CA certificates from a list of directories into an OpenSSL store, and keeps
 * beside it a list with the file and kind of each. load takes a fingerprint of the directories and
 * then walks them in the given order: addAnchorsOfDirectory checks a directory and hands its
 * suitably named entries to addAnchorsOfFile, which checks the opened file and parses its PEM
 * blocks. What fails a check is skipped without an error, so a caller notices it only by a missing
 * entry. After loading, find leads from a certificate back to its entry and so to its kind.
 */
#include "platform/codesign/AnchorStore.hpp"

#include "platform/codesign/CertificateFacts.hpp"

#include "platform/system/System.hpp"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <unistd.h>

namespace kestrow::codesign {

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// Checked before the buffer is allocated; it also keeps the size within the int that
// BIO_new_mem_buf takes.
constexpr off_t maximumAnchorFileSize = 256 * 1024;

std::filesystem::path configurationHome()
{
    // Only an absolute value counts, so the result never depends on the working directory. With
    // XDG_CONFIG_HOME=conf and HOME=/home/u it is /home/u/.config.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return xdg;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".config";
    struct passwd entry {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16 * 1024);
    // A return of 0 with a null result means that there is no such user. pw_dir points into
    // buffer, so the path must be built while buffer lives.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return std::filesystem::path(result->pw_dir) / ".config";
    return {};
}

bool hasAnchorSuffix(std::string_view name)
{
    return name.ends_with(".pem") || name.ends_with(".crt");
}

void addAnchorsOfFile(X509_STORE* store, int directoryFd, const AnchorDirectory& directory, const std::string& name,
    std::vector<AnchorStore::Anchor>& anchors)
{
    // Opening relative to the checked directory's descriptor holds even if its path is renamed
    // meanwhile. O_NONBLOCK keeps a FIFO named like a certificate from hanging the open.
    auto file = system::openat(directoryFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file)
        return;
    auto status = system::fstat(file->get());
    if (!status || !S_ISREG(status->st_mode) || !AnchorStore::isSafelyOwned(*status) || status->st_size > maximumAnchorFileSize)
        return;
    std::vector<std::byte> text(static_cast<size_t>(status->st_size));
    if (!system::preadAll(file->get(), text, 0))
        return;
    BioPtr input(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // A file may hold several certificates. The loop ends at the first failed read, be it the end
    // of the text or a damaged block, so certificates after a damaged one are not loaded.
    while (X509* raw = PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)) {
        X509Ptr certificate(raw);
        if (!AnchorStore::isRootAuthority(certificate.get()) || X509_STORE_add_cert(store, certificate.get()) != 1)
            continue;
        auto summary = summarize(certificate.get());
        anchors.push_back({ std::move(certificate), std::move(summary), directory.path / name, directory.kind });
    }
    // The read that ended the loop left an error in this thread's queue; it must not be taken for
    // the cause of a later OpenSSL failure.
    ERR_clear_error();
}

void addAnchorsOfDirectory(X509_STORE* store, const AnchorDirectory& place, std::vector<AnchorStore::Anchor>& anchors)
{
    auto directory = system::open(place.path.string(), O_RDONLY | O_DIRECTORY);
    if (!directory)
        return;
    auto status = system::fstat(directory->get());
    if (!status || !AnchorStore::isSafelyOwned(*status))
        return;
    // fdopendir takes the descriptor over; give it a copy so that ours stays for openat.
    auto listing = system::dup(directory->get());
    if (!listing)
        return;
    // On success the DIR owns the copied descriptor, so listing has to release it or it would be
    // closed twice; on failure listing still closes it.
    std::unique_ptr<DIR, DirectoryCloser> dir(::fdopendir(listing->get()));
    if (!dir)
        return;
    (void)listing->release();
    while (auto* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name.starts_with('.') || !hasAnchorSuffix(name))
            continue;
        addAnchorsOfFile(store, directory->get(), place, name, anchors);
    }
}

} // namespace

bool AnchorStore::isSafelyOwned(const struct stat& status)
{
    return (status.st_uid == 0 || status.st_uid == ::geteuid()) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A self-signed certificate authority whose own signature verifies.
bool AnchorStore::isRootAuthority(X509* certificate)
{
    return X509_check_ca(certificate) >= 1 && X509_self_signed(certificate, 1) == 1;
}

std::filesystem::path AnchorStore::userDirectory()
{
    auto home = configurationHome();
    return home.empty() ? home : home / "kestrow" / "anchors";
}

std::vector<AnchorDirectory> AnchorStore::platformDirectories()
{
    std::vector<AnchorDirectory> directories { { platformAnchorDirectory, AnchorKind::Platform },
        { packageAnchorDirectory, AnchorKind::Ordinary }, { systemAnchorDirectory, AnchorKind::Ordinary } };
    if (auto user = userDirectory(); !user.empty())
        directories.push_back({ user, AnchorKind::Ordinary });
    return directories;
}

std::shared_ptr<const AnchorStore> AnchorStore::load(const std::vector<AnchorDirectory>& directories)
{
    auto anchors = std::make_shared<AnchorStore>();
    // Taken before the directories are read: a directory that changes during the reading then
    // differs from this fingerprint later. Taken afterwards, it would hide that change.
    anchors->m_fingerprint = fingerprint(directories);
    anchors->m_store.reset(X509_STORE_new());
    if (!anchors->m_store)
        return anchors;
    for (const auto& directory : directories)
        addAnchorsOfDirectory(anchors->m_store.get(), directory, anchors->m_anchors);
    return anchors;
}

const AnchorStore::Anchor* AnchorStore::find(X509* certificate) const
{
    // A certificate may be listed more than once. A platform entry wins at once, whatever the
    // order; otherwise the first ordinary one is returned. The pointer refers into m_anchors and
    // lives no longer than the store.
    const Anchor* found = nullptr;
    for (const auto& anchor : m_anchors) {
        if (X509_cmp(anchor.certificate.get(), certificate) != 0)
            continue;
        if (anchor.kind == AnchorKind::Platform)
            return &anchor;
        found = found ? found : &anchor;
    }
    return found;
}

bool AnchorStore::DirectoryState::operator==(const DirectoryState& other) const
{
    // A program can set a modification time back, but doing so moves the change time, so both are
    // compared.
    return path == other.path && present == other.present && device == other.device && inode == other.inode
        && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
        && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

AnchorStore::Fingerprint AnchorStore::fingerprint(const std::vector<AnchorDirectory>& directories)
{
    Fingerprint states;
    states.reserve(directories.size());
    for (const auto& [directory, kind] : directories) {
        DirectoryState state { directory };
        struct stat status {};
        // When stat fails, the state keeps its defaults with present false, so a directory that
        // stays absent compares equal and one that appears does not.
        if (::stat(directory.c_str(), &status) == 0)
            state = DirectoryState { directory, true, status.st_dev, status.st_ino, status.st_mtim, status.st_ctim };
        states.push_back(std::move(state));
    }
    return states;
}

} // namespace kestrow::codesign
