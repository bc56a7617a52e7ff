#include "platform/ipc/PeerIdentity.hpp"

#include "platform/system/System.hpp"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Linux 6.5 and later; glibc 2.36 does not name it yet.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kestrow::ipc {

namespace {

bool alive(int pidfd)
{
    // A pidfd turns readable when its process exits, so a zero-timeout poll returning 0 means
    // still running; an error counts as gone. poll skips negative descriptors and would also
    // return 0, so callers must pass a valid one.
    pollfd exited { pidfd, POLLIN, 0 };
    return ::poll(&exited, 1, 0) == 0;
}

} // namespace

std::expected<PeerProcess, Error> peerOfSocket(int socket)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0)
        return std::unexpected(Error::fromErrno("getsockopt(SO_PEERCRED)"));
    if (credentials.pid <= 0)
        return std::unexpected(Error::withCode("peer process", ESRCH)); // not in our pid namespace
    PeerProcess peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    int pidfd = -1;
    length = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        peer.pidfd.reset(pidfd);
    } else {
        auto opened = pidfdForCredentials(peer.pid, peer.uid);
        if (!opened)
            return std::unexpected(Error::withCode("peer pidfd", ESRCH));
        peer.pidfd = std::move(*opened);
    }
    return peer;
}

std::optional<OwnedFd> pidfdForCredentials(pid_t pid, uid_t uid)
{
    if (pid <= 0)
        return std::nullopt;
    auto pidfd = system::pidfdOpen(pid);
    if (!pidfd)
        return std::nullopt;
    // Read after the pidfd is opened and before alive() is asked: a process that still lives then
    // has held the pid throughout, so this status is its own. If the file cannot be read, sameUser
    // stays false and the peer is refused.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool sameUser = false;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            unsigned real = 0;
            sameUser = std::sscanf(line.c_str(), "Uid: %u", &real) == 1 && real == uid;
            break;
        }
    }
    if (!sameUser || !alive(pidfd->get()))
        return std::nullopt;
    return std::move(*pidfd);
}

bool openPeerExecutable(PeerProcess& peer)
{
    if (peer.pid <= 0 || !peer.pidfd.valid())
        return false;
    // The watch first: if the process executes another program after it, the watch says so, and
    // whatever is read of the process below may then be the other program's.
    auto directory = system::open("/proc/" + std::to_string(peer.pid), O_PATH | O_DIRECTORY | O_CLOEXEC);
    auto watch = directory ? openProgramWatch(directory->get()) : std::nullopt;
    auto executable = watch ? system::openat(directory->get(), "exe", O_RDONLY | O_CLOEXEC) : std::unexpected(Error::withCode("program watch", ESRCH));
    // After the opens: a pidfd whose process still lives means the pid was not reused meanwhile.
    if (!executable || !alive(peer.pidfd.get()))
        return false;
    peer.executable = std::move(*executable);
    peer.processDirectory = std::move(*directory);
    peer.programWatch = std::move(*watch);
    return true;
}

std::optional<OwnedFd> openProgramWatch(int processDirectory)
{
    // Both hold the memory they were opened on; once the process has executed another program (or
    // exited) that memory is gone and a read returns nothing. pagemap's first entry costs some
    // 0.5 us to read, maps' first byte twice that; a kernel may lack pagemap.
    auto watch = system::openat(processDirectory, "pagemap", O_RDONLY | O_CLOEXEC);
    if (!watch && watch.error().code == ENOENT)
        watch = system::openat(processDirectory, "maps", O_RDONLY | O_CLOEXEC);
    if (!watch || !stillRunsWatchedProgram(watch->get()))
        return std::nullopt;
    return std::move(*watch);
}

bool stillRunsWatchedProgram(int programWatch)
{
    // Eight bytes: one pagemap entry, or the start of the first line of maps (never empty: a
    // live process maps at least its program).
    uint64_t entry = 0;
    return ::pread(programWatch, &entry, sizeof entry, 0) == static_cast<ssize_t>(sizeof entry);
}

std::shared_ptr<const OwnedFd> openOwnProgramFile()
{
    auto opened = system::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    return opened ? std::make_shared<const OwnedFd>(std::move(*opened)) : nullptr;
}

bool peerIsOutOfSight(pid_t pid)
{
    if (pid <= 0)
        return true;
    // Our own entry, not the peer's: a peer decides whether its entry may be opened.
    return !system::open("/proc/self/exe", O_RDONLY | O_CLOEXEC).has_value();
}

std::expected<OwnedFd, Error> sentProgramFile(OwnedFd file)
{
    auto status = system::fstat(file.get());
    if (!status)
        return std::unexpected(status.error());
    if (!S_ISREG(status->st_mode))
        return std::unexpected(Error::withCode("the program file sent is not a regular file", EINVAL));
    // O_PATH is tested by itself because such a descriptor's access mode bits read as O_RDONLY,
    // though it cannot be read from.
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) != O_RDONLY)
        return std::unexpected(Error::withCode("the program file sent is not open for reading only", EINVAL));
    return file;
}

} // namespace kestrow::ipc
