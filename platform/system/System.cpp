/*
 * Wraps Linux system calls so that a failure comes back as an Error holding the call and its
 * errno, and a new descriptor as an OwnedFd that is close-on-exec. The second half builds on these
 * to find or make the user's directories and to replace a file in one step. The functions keep no
 * state of their own; the directory lookups read the environment afresh on each call.
 */
#include "platform/system/System.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace kestrow::system {

namespace {

// Reads errno when fd is negative, so nothing that could change errno may run between the system
// call and this one.
std::expected<OwnedFd, Error> fdOrError(int fd, const char* call)
{
    if (fd < 0)
        return std::unexpected(Error::fromErrno(call));
    return OwnedFd(fd);
}

} // namespace

std::expected<OwnedFd, Error> open(const std::string& path, int flags, mode_t mode)
{
    // O_CLOEXEC is set in the open itself, because setting it afterwards would leave a moment in
    // which another thread's fork and exec could inherit the descriptor.
    return fdOrError(retryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }), "open");
}

std::expected<OwnedFd, Error> openat(int directoryFd, const std::string& path, int flags, mode_t mode)
{
    return fdOrError(retryOnEintr([&] { return ::openat(directoryFd, path.c_str(), flags | O_CLOEXEC, mode); }),
        "openat");
}

std::expected<OwnedFd, Error> dup(int fd)
{
    // A plain dup() would clear close-on-exec on the copy; this command sets it in the same step.
    // The 0 is the lowest descriptor number allowed.
    return fdOrError(::fcntl(fd, F_DUPFD_CLOEXEC, 0), "fcntl(F_DUPFD_CLOEXEC)");
}

std::expected<struct stat, Error> fstat(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) < 0)
        return std::unexpected(Error::fromErrno("fstat"));
    return st;
}

std::expected<size_t, Error> read(int fd, std::span<std::byte> buffer)
{
    auto n = retryOnEintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (n < 0)
        return std::unexpected(Error::fromErrno("read"));
    // May be fewer bytes than the buffer holds; 0 for a non-empty buffer means end of file.
    return static_cast<size_t>(n);
}

std::expected<size_t, Error> write(int fd, std::span<const std::byte> buffer)
{
    auto n = retryOnEintr([&] { return ::write(fd, buffer.data(), buffer.size()); });
    if (n < 0)
        return std::unexpected(Error::fromErrno("write"));
    return static_cast<size_t>(n);
}

std::expected<void, Error> writeAll(int fd, std::span<const std::byte> buffer)
{
    // A write may take only part: if 4 of 10 bytes go out, the next pass offers the other 6. On an
    // error some bytes may already be written, and the caller is not told how many.
    while (!buffer.empty()) {
        auto written = write(fd, buffer);
        if (!written)
            return std::unexpected(written.error());
        buffer = buffer.subspan(*written);
    }
    return {};
}

std::expected<void, Error> preadAll(int fd, std::span<std::byte> buffer, off_t offset)
{
    while (!buffer.empty()) {
        auto n = retryOnEintr([&] { return ::pread(fd, buffer.data(), buffer.size(), offset); });
        if (n < 0)
            return std::unexpected(Error::fromErrno("pread"));
        // The file ended before the buffer was full. pread leaves no errno for this, so EIO is
        // given; going on would loop for ever.
        if (n == 0)
            return std::unexpected(Error::withCode("pread", EIO));
        buffer = buffer.subspan(static_cast<size_t>(n));
        // pread does not move the file's own position, so the offset has to advance along with the
        // buffer.
        offset += n;
    }
    return {};
}

std::expected<OwnedFd, Error> memfdCreate(const std::string& name, unsigned flags)
{
    return fdOrError(::memfd_create(name.c_str(), flags | MFD_CLOEXEC), "memfd_create");
}

std::expected<OwnedFd, Error> eventfd(unsigned initialValue, int flags)
{
    return fdOrError(::eventfd(initialValue, flags | EFD_CLOEXEC), "eventfd");
}

std::expected<OwnedFd, Error> timerfd(int clockId, int flags)
{
    return fdOrError(::timerfd_create(clockId, flags | TFD_CLOEXEC), "timerfd_create");
}

std::expected<OwnedFd, Error> epollCreate()
{
    return fdOrError(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
}

std::expected<OwnedFd, Error> pidfdOpen(pid_t pid)
{
    // The kernel makes every pidfd close-on-exec, so no flag is passed.
    return fdOrError(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), "pidfd_open");
}

std::expected<void, Error> pidfdSendSignal(int pidfd, int signal)
{
    // The null siginfo makes the kernel fill it in as kill() would. Since the pidfd names one
    // process, a reused pid cannot receive the signal.
    if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) < 0)
        return std::unexpected(Error::fromErrno("pidfd_send_signal"));
    return {};
}

std::expected<OwnedFd, Error> socket(int domain, int type, int protocol)
{
    return fdOrError(::socket(domain, type | SOCK_CLOEXEC, protocol), "socket");
}

std::expected<std::pair<OwnedFd, OwnedFd>, Error> socketpair(int domain, int type, int protocol)
{
    int fds[2];
    if (::socketpair(domain, type | SOCK_CLOEXEC, protocol, fds) < 0)
        return std::unexpected(Error::fromErrno("socketpair"));
    return std::pair { OwnedFd(fds[0]), OwnedFd(fds[1]) };
}

std::expected<OwnedFd, Error> accept(int listeningFd)
{
    // The accepted socket does not take over the listening socket's close-on-exec or non-blocking
    // flags, so the first is asked for here.
    return fdOrError(retryOnEintr([&] { return ::accept4(listeningFd, nullptr, nullptr, SOCK_CLOEXEC); }), "accept4");
}

// Tries mkdir first and inspects the path only on EEXIST, which leaves no gap between a check and
// the creation. The permissions of a directory that already exists are not looked at;
// runtimeDirectory does that afterwards.
std::expected<void, Error> ensurePrivateDirectory(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), mode) == 0)
        return {};
    if (errno != EEXIST)
        return std::unexpected(Error::fromErrno("mkdir"));
    // lstat does not follow a symbolic link, so a link is refused with ENOTDIR even when it leads
    // to a directory.
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0)
        return std::unexpected(Error::fromErrno("lstat"));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(Error::withCode("mkdir", ENOTDIR));
    if (st.st_uid != ::geteuid())
        return std::unexpected(Error::withCode("mkdir", EPERM));
    return {};
}

namespace {

// A directory of ours (not a symbolic link) with no access for group or others; anything else
// that is there fails with EPERM.
std::expected<void, Error> checkPrivateDirectoryOfOurs(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0)
        return std::unexpected(Error::fromErrno("lstat " + path));
    // The mask 077 covers the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and
    // is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(Error::withCode("runtime directory " + path, EPERM));
    return {};
}

} // namespace

// XDG_RUNTIME_DIR is returned as it stands, even when relative; runtimeDirectory does the
// checking. Without it, a root of "/run/user" and uid 1000 give "/run/user/1000", but only if that
// is a private directory of this user.
std::optional<std::string> sessionRuntimeDirectory(std::string_view userRuntimeRoot)
{
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        return std::string(xdg);
    std::string own = std::string(userRuntimeRoot) + "/" + std::to_string(::geteuid());
    if (checkPrivateDirectoryOfOurs(own))
        return own;
    return std::nullopt;
}

std::expected<std::string, Error> runtimeDirectory()
{
    std::string path;
    if (auto session = sessionRuntimeDirectory()) {
        path = std::move(*session);
        // front() has a character to read, since sessionRuntimeDirectory never returns an empty
        // string.
        if (path.front() != '/')
            return std::unexpected(Error::withCode("XDG_RUNTIME_DIR is not absolute", EINVAL));
    } else {
        path = "/tmp/kestrow-" + std::to_string(::geteuid());
        auto made = ensurePrivateDirectory(path, 0700);
        if (!made)
            return std::unexpected(made.error());
    }
    // Applies to a directory from either branch, so an existing one under /tmp that is open to
    // group or others also fails with EPERM.
    if (auto checked = checkPrivateDirectoryOfOurs(path); !checked)
        return std::unexpected(checked.error());
    return path;
}

namespace {

// $variable when it is absolute, else $HOME/underHome.
std::expected<std::string, Error> xdgDirectory(const char* variable, const char* underHome)
{
    const char* xdg = std::getenv(variable);
    // The XDG rules say a relative value is to be ignored.
    if (xdg && xdg[0] == '/')
        return std::string(xdg);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
        return std::unexpected(Error::withCode("HOME is not absolute", EINVAL));
    return std::string(home) + "/" + underHome;
}

} // namespace

std::expected<std::string, Error> configDirectory()
{
    return xdgDirectory("XDG_CONFIG_HOME", ".config");
}

std::expected<std::string, Error> dataDirectory()
{
    return xdgDirectory("XDG_DATA_HOME", ".local/share");
}

std::expected<void, Error> makeDirectories(const std::string& path, mode_t mode)
{
    if (path.empty())
        return std::unexpected(Error::withCode("mkdir", EINVAL));
    // Makes each parent before its child: "/a/b" gives "/a", then "/a/b" once no slash is left.
    // Searching from 1 skips a leading slash. Directories that already exist keep their mode.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string prefix = path.substr(0, end);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) < 0 && errno != EEXIST)
            return std::unexpected(Error::fromErrno("mkdir " + prefix));
        if (end == std::string::npos)
            break;
    }
    // mkdir also reports EEXIST for a plain file, so the end result is checked. stat follows
    // links, so a link to a directory is accepted here.
    struct stat st {};
    if (::stat(path.c_str(), &st) < 0)
        return std::unexpected(Error::fromErrno("stat " + path));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(Error::withCode("mkdir " + path, ENOTDIR));
    return {};
}

std::expected<void, Error> replaceFileAtomically(const std::string& path, std::span<const std::byte> contents, mode_t mode)
{
    auto slash = path.rfind('/');
    // The directory is needed for the last fsync: "a.conf" gives ".", "/a.conf" gives "/" and
    // "/x/a.conf" gives "/x".
    std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    // The temporary file sits beside the target because rename cannot cross file systems.
    std::string temporary = path + ".XXXXXX";
    // mkostemp writes the name it chose into the string, which the later unlink and rename rely
    // on. It creates the file with mode 0600, hence the fchmod below.
    int raw = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (raw < 0)
        return std::unexpected(Error::fromErrno("mkostemp " + temporary));
    OwnedFd fd(raw);
    // The Error is built before this runs, so unlink cannot overwrite the errno being reported.
    auto fail = [&](Error error) -> std::expected<void, Error> {
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    if (::fchmod(fd.get(), mode) < 0)
        return fail(Error::fromErrno("fchmod"));
    if (auto written = writeAll(fd.get(), contents); !written)
        return fail(written.error());
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an incomplete file.
    if (retryOnEintr([&] { return ::fsync(fd.get()); }) < 0)
        return fail(Error::fromErrno("fsync"));
    if (::rename(temporary.c_str(), path.c_str()) < 0)
        return fail(Error::fromErrno("rename " + path));
    // The rename is durable only once the directory's entry is on disk.
    auto directoryFd = open(directory, O_RDONLY | O_DIRECTORY);
    // The new contents are already in place under path, so an error from here on means only that
    // their durability is unconfirmed, and there is no temporary file left to remove.
    if (!directoryFd)
        return std::unexpected(directoryFd.error());
    if (retryOnEintr([&] { return ::fsync(directoryFd->get()); }) < 0)
        return std::unexpected(Error::fromErrno("fsync " + directory));
    return {};
}

} // namespace kestrow::system
