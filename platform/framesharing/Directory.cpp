#include "platform/framesharing/Directory.hpp"

#include "platform/framesharing/DirectoryLayout.hpp"
#include "platform/system/System.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <unistd.h>

namespace kestrow::framesharing {

namespace {

struct DirectoryListing {
    std::vector<layout::EntryName> entries;
    std::vector<std::string> sockets;
    std::vector<std::string> temporaries;
};

std::expected<DirectoryListing, Error> readNames(std::vector<std::string> names)
{
    DirectoryListing listing;
    for (auto& name : names) {
        if (auto parsed = layout::parseEntryName(name))
            listing.entries.push_back(std::move(*parsed));
        else if (layout::parseSocketName(name))
            listing.sockets.push_back(std::move(name));
        else if (layout::isTemporaryName(name))
            listing.temporaries.push_back(std::move(name));
    }
    std::ranges::sort(listing.entries, [](const auto& a, const auto& b) {
        return a.sequence != b.sequence ? a.sequence < b.sequence : a.uuid < b.uuid;
    });
    return listing;
}

std::optional<Description> readDescription(int fd)
{
    auto st = system::fstat(fd);
    if (!st || !S_ISREG(st->st_mode) || st->st_size < 0 || size_t(st->st_size) > maxEncodedDescriptionSize)
        return std::nullopt;
    std::string text(size_t(st->st_size), '\0');
    if (!system::preadAll(fd, std::as_writable_bytes(std::span(text)), 0))
        return std::nullopt;
    return decodeDescription(text);
}

enum class EntryState {
    live,
    dead,
    unreadable,
};

// Whether the entry's server still holds its lock. Only a shared lock is tried, so two listers
// probing the same dead entry both see it as dead.
EntryState probe(int fd)
{
    if (system::retryOnEintr([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) == 0)
        return EntryState::dead;
    return errno == EWOULDBLOCK ? EntryState::live : EntryState::unreadable;
}

} // namespace

std::expected<std::string, Error> Directory::location()
{
    return layout::location();
}

std::expected<std::vector<Description>, Error> Directory::servers()
{
    return DirectoryReader().servers();
}

std::expected<std::vector<Description>, Error> DirectoryReader::servers()
{
    auto path = layout::location();
    if (!path)
        return std::unexpected(path.error());
    auto directory = system::open(*path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!directory)
        return std::unexpected(directory.error());
    // A folder made afresh holds other servers under the same names, maybe: nothing kept counts.
    auto folder = system::fstat(directory->get());
    if (!folder)
        return std::unexpected(folder.error());
    if (folder->st_dev != m_device || folder->st_ino != m_inode) {
        m_entries.clear();
        m_lastNames.clear();
        m_device = folder->st_dev;
        m_inode = folder->st_ino;
    }
    auto names = layout::names(directory->get());
    if (!names)
        return std::unexpected(names.error());
    // Leftovers only ever come with a change of names: looked for then (always on a first listing).
    bool namesChanged = m_lastNames.empty() || *names != m_lastNames;
    m_lastNames = *names;
    // Holding .lock shows that no server is half-way through publishing itself, so leftovers
    // found now belong to nobody. Without it, only dead entries are removed.
    std::optional<OwnedFd> lock;
    bool quiescent = false;
    if (namesChanged) {
        if (auto opened = layout::openLock(directory->get())) {
            lock = std::move(*opened);
            quiescent = system::retryOnEintr([&] { return ::flock(lock->get(), LOCK_EX | LOCK_NB); }) == 0;
        }
    }
    auto listing = readNames(std::move(*names));
    if (!listing)
        return std::unexpected(listing.error());

    std::vector<Description> servers;
    std::set<std::string, std::less<>> liveUuids;
    std::map<std::string, Entry> kept;
    for (const auto& entry : listing->entries) {
        auto name = layout::entryName(entry.sequence, entry.uuid);
        std::optional<Entry> known;
        if (auto it = m_entries.find(name); it != m_entries.end())
            known = std::move(it->second);
        std::expected<OwnedFd, Error> fd = known ? std::move(known->fd)
                                                 : system::openat(directory->get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        auto state = fd ? probe(fd->get()) : EntryState::unreadable;
        if (!fd && fd.error().code == ENOENT)
            continue; // withdrawn, or removed by another lister, since the names were read
        if (state == EntryState::dead) {
            ::unlinkat(directory->get(), name.c_str(), 0);
            ::unlinkat(directory->get(), layout::socketName(entry.uuid).c_str(), 0);
            continue;
        }
        // An entry that could not be probed (out of descriptors, say) may well be live: its
        // socket is kept, but it is not listed, since its server's life cannot be shown.
        liveUuids.insert(entry.uuid);
        if (state != EntryState::live)
            continue;
        // A live entry's description never changes: its server writes it once, before it renames
        // the entry into place.
        auto description = known ? std::optional<Description>(std::move(known->description)) : readDescription(fd->get());
        if (!description)
            continue;
        (*description)[std::string(uuidKey)] = entry.uuid;
        servers.push_back(*description);
        if (kept.size() < DirectoryReader::maxKeptEntries)
            kept.emplace(std::move(name), Entry { std::move(*fd), std::move(*description) });
    }
    m_entries = std::move(kept);

    if (quiescent) {
        for (const auto& name : listing->temporaries)
            ::unlinkat(directory->get(), name.c_str(), 0);
        for (const auto& name : listing->sockets)
            if (!liveUuids.contains(*layout::parseSocketName(name)))
                ::unlinkat(directory->get(), name.c_str(), 0);
    }
    return servers;
}

} // namespace kestrow::framesharing
