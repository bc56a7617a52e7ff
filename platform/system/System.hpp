#pragma once

// Thin wrappers over the system calls the platform layers use. Each one retries EINTR, makes
// every new descriptor close-on-exec, and names the call in its Error.

#include "platform/system/Error.hpp"
#include "platform/system/OwnedFd.hpp"

#include <cerrno>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace kestrow::system {

// Calls f until it does not fail with EINTR; returns its last result.
template<typename F>
auto retryOnEintr(F&& f)
{
    for (;;) {
        auto result = f();
        if (!(result == -1 && errno == EINTR))
            return result;
    }
}

std::expected<OwnedFd, Error> open(const std::string& path, int flags, mode_t mode = 0);
std::expected<OwnedFd, Error> openat(int directoryFd, const std::string& path, int flags, mode_t mode = 0);
std::expected<OwnedFd, Error> dup(int fd);
std::expected<struct stat, Error> fstat(int fd);
std::expected<size_t, Error> read(int fd, std::span<std::byte> buffer);
std::expected<size_t, Error> write(int fd, std::span<const std::byte> buffer);
// Reads exactly buffer.size() bytes at offset, or fails (a short file fails with EIO).
std::expected<void, Error> preadAll(int fd, std::span<std::byte> buffer, off_t offset);
// Writes all of buffer or fails.
std::expected<void, Error> writeAll(int fd, std::span<const std::byte> buffer);

std::expected<OwnedFd, Error> memfdCreate(const std::string& name, unsigned flags);
std::expected<OwnedFd, Error> eventfd(unsigned initialValue, int flags);
std::expected<OwnedFd, Error> timerfd(int clockId, int flags);
std::expected<OwnedFd, Error> epollCreate();
std::expected<OwnedFd, Error> pidfdOpen(pid_t pid);
// pidfd_send_signal; signal 0 only asks whether the process is still alive.
std::expected<void, Error> pidfdSendSignal(int pidfd, int signal);

std::expected<OwnedFd, Error> socket(int domain, int type, int protocol);
std::expected<std::pair<OwnedFd, OwnedFd>, Error> socketpair(int domain, int type, int protocol);
std::expected<OwnedFd, Error> accept(int listeningFd);

// Creates a directory with the given mode when it is missing; an existing directory is accepted
// only when it is a directory owned by us (not a symlink).
std::expected<void, Error> ensurePrivateDirectory(const std::string& path, mode_t mode);

// The runtime directory of the user's session, as the session's programs and the user's service
// manager know it (systemd's %t): $XDG_RUNTIME_DIR when it is set; when it is not (a program
// started by su, cron or ssh without a login session, say), /run/user/<uid> if that is a directory
// of ours with no access for group or others, which is where the login manager makes it and what
// the user manager's %t then names. None otherwise. userRuntimeRoot stands for /run/user in tests.
// Nothing is created or checked further.
std::optional<std::string> sessionRuntimeDirectory(std::string_view userRuntimeRoot = "/run/user");

// The user's runtime directory: the session's (above; $XDG_RUNTIME_DIR must be absolute), or,
// without one, /tmp/kestrow-<uid>, made 0700 when missing, a private folder that only our own
// programs look in. Either must be a directory of ours (not a symlink) with no access for group or
// others; anything else fails (EPERM). Layers that keep sockets or other per-session files put
// their own subfolder here.
std::expected<std::string, Error> runtimeDirectory();

// The user's configuration directory: $XDG_CONFIG_HOME when it is absolute, else $HOME/.config
// (HOME must be absolute). Nothing is created.
std::expected<std::string, Error> configDirectory();

// The user's data directory: $XDG_DATA_HOME when it is absolute, else $HOME/.local/share (HOME
// must be absolute). Nothing is created.
std::expected<std::string, Error> dataDirectory();

// Creates path and every missing parent with the given mode (like mkdir -p); existing directories
// are kept as they are. Fails when a component exists and is not a directory.
std::expected<void, Error> makeDirectories(const std::string& path, mode_t mode);

// Replaces the file at path with contents so that a reader sees the old file or the new one, never
// a part: a temporary file in the same directory is written, flushed to disk, renamed over path,
// and the directory is flushed too. The temporary file is removed on failure.
std::expected<void, Error> replaceFileAtomically(const std::string& path, std::span<const std::byte> contents, mode_t mode);

} // namespace kestrow::system
