/*
 * Puts one server into the directory other processes read and takes it out again. publish() turns
 * the description into text, takes the directory's lock within a deadline, builds the entry under
 * a temporary name, opens the listening socket and renames the entry into place. A cleanup guard
 * undoes a failed attempt until the rename has succeeded; after that the returned object owns both
 * paths and both descriptors. withdraw() reverses the work, and both the destructor and move
 * assignment go through it.
 */
#include "platform/framesharing/ServerEntry.hpp"

#include "platform/framesharing/DirectoryLayout.hpp"
#include "platform/system/System.hpp"

#include <chrono>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestrow::framesharing {

namespace {

// Removes what a failed publication made, unless it was handed over.
struct PublicationCleanup {
    // Borrowed, not owned: the descriptor must stay open until the destructor has run, because the
    // temporary file is unlinked relative to it.
    int directoryFd;
    std::string temporaryName;
    std::string socketPath;
    bool done = false;

    ~PublicationCleanup()
    {
        if (done)
            return;
        if (!temporaryName.empty())
            ::unlinkat(directoryFd, temporaryName.c_str(), 0);
        if (!socketPath.empty())
            ::unlink(socketPath.c_str());
    }
};

std::expected<OwnedFd, Error> listenAt(const system::LocalSocketAddress& address)
{
    auto socket = system::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    if (!socket)
        return std::unexpected(socket.error());
    if (auto bound = address.bind(socket->get()); !bound)
        return std::unexpected(bound.error());
    if (::listen(socket->get(), ServerEntry::listenBacklog) < 0)
        return std::unexpected(Error::fromErrno("listen"));
    return std::move(*socket);
}

// Other publishers and listers hold .lock for a few system calls at most; a process stopped
// while holding it must not block a server's owner (the service's main queue) for good.
std::expected<void, Error> lockForPublication(int fd)
{
    auto deadline = std::chrono::steady_clock::now() + ServerEntry::lockTimeout;
    for (;;) {
        // A non-blocking attempt in a polling loop, since a plain flock() has no timeout. The
        // attempt comes before the deadline check, so a free lock is taken at once and even a zero
        // timeout would try once.
        if (system::retryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0)
            return {};
        if (errno != EWOULDBLOCK)
            return std::unexpected(Error::fromErrno("flock"));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(Error::withCode("flock", ETIMEDOUT));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

std::expected<ServerEntry, Error> ServerEntry::publish(const std::string& uuid, const Description& description)
{
    // Text that is not valid UTF-8 or is too long gives no result here, and the caller sees EINVAL
    // before the directory is touched.
    auto text = encodeDescription(description);
    if (!text)
        return std::unexpected(Error::withCode("server description", EINVAL));
    auto directoryPath = layout::location();
    if (!directoryPath)
        return std::unexpected(directoryPath.error());
    auto socketPath = layout::socketPath(*directoryPath, uuid);
    auto socketAddress = layout::socketAddress(*directoryPath, uuid);
    if (!socketAddress)
        return std::unexpected(socketAddress.error());
    auto directory = system::open(*directoryPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!directory)
        return std::unexpected(directory.error());

    auto lock = layout::openLock(directory->get());
    if (!lock)
        return std::unexpected(lock.error());
    if (auto locked = lockForPublication(lock->get()); !locked)
        return std::unexpected(locked.error());

    // Read while .lock is held, so two publishers can't see the same largest sequence and both
    // take its successor.
    auto sequence = layout::largestSequence(directory->get());
    if (!sequence)
        return std::unexpected(sequence.error());

    // Declared after directory and lock, so on an early return it is destroyed before them: the
    // files go while the directory descriptor is open and .lock is still held.
    PublicationCleanup cleanup { directory->get(), {}, {} };
    auto temporaryName = layout::temporaryName(uuid);
    // O_EXCL makes an existing file of this name an error. The name is handed to cleanup only
    // after the open succeeds, so a file this call did not create is left alone.
    auto entry = system::openat(directory->get(), temporaryName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!entry)
        return std::unexpected(entry.error());
    cleanup.temporaryName = temporaryName;
    // flock() belongs to the open file, not to its name, so the lock survives the rename below and
    // the entry is already locked when it first appears under its final name.
    if (::flock(entry->get(), LOCK_EX | LOCK_NB) < 0)
        return std::unexpected(Error::fromErrno("flock"));
    if (auto written = system::writeAll(entry->get(), std::as_bytes(std::span(*text))); !written)
        return std::unexpected(written.error());

    auto listener = listenAt(*socketAddress);
    if (!listener)
        return std::unexpected(listener.error());
    cleanup.socketPath = socketPath;

    // With 7 as the largest sequence this entry takes 8, which sorts it after the servers already
    // present.
    auto entryName = layout::entryName(*sequence + 1, uuid);
    if (::renameat(directory->get(), temporaryName.c_str(), directory->get(), entryName.c_str()) < 0)
        return std::unexpected(Error::fromErrno("renameat"));
    // From here on the files belong to the returned ServerEntry, and cleanup must no longer remove
    // them.
    cleanup.done = true;

    ServerEntry published;
    published.m_entryPath = *directoryPath + "/" + entryName;
    published.m_socketPath = socketPath;
    published.m_entry = std::move(*entry);
    published.m_listener = std::move(*listener);
    return published;
}

ServerEntry& ServerEntry::operator=(ServerEntry&& other) noexcept
{
    if (this != &other) {
        // The entry held so far is withdrawn first; overwriting its paths would leave its files
        // behind with nobody to unlink them. The self-assignment check keeps an object from
        // withdrawing what it is about to keep.
        withdraw();
        m_entryPath = std::move(other.m_entryPath);
        m_socketPath = std::move(other.m_socketPath);
        m_entry = std::move(other.m_entry);
        m_listener = std::move(other.m_listener);
    }
    return *this;
}

ServerEntry::~ServerEntry()
{
    withdraw();
}

void ServerEntry::withdraw()
{
    // A valid m_entry is what marks the object as published, so a second call or a call on a
    // default-constructed object does nothing. Moves rely on this too: a moved-from m_entry has to
    // be invalid, or the source would remove the files.
    if (!m_entry.valid())
        return;
    // The entry goes first, so no lister finds a server whose socket is already gone.
    ::unlink(m_entryPath.c_str());
    ::unlink(m_socketPath.c_str());
    // The lock goes last, with m_entry, so a lister that opened the entry before the unlink still
    // finds it locked while the socket is being closed.
    m_listener.reset();
    m_entry.reset();
}

} // namespace kestrow::framesharing
