#pragma once

// Who is at the other end of a connection, bound to the connection rather than to a message.
//
// The service side asks the socket (peerOfSocket): SO_PEERCRED and SO_PEERPIDFD name the process
// that connected, fixed by the kernel at connect time, which no later message can change. The
// client side cannot: for a socket-activated service they name the process that created the
// listening socket (the service manager), so the client takes the kernel's credentials of the
// service's first frame (MessageSocket), and every later frame must carry the same ones.
//
// openPeerExecutable opens the peer's program through /proc/<pid>/exe (opened, never read as a
// link) and only then asks the pidfd whether its process is still alive: if it is, the pid was
// not reused, so the file opened is that process's program. Called as soon as the process is
// known, before any verdict, so that the program judged is the one that ran when the peer spoke.
//
// Any thread; each call stands alone.

#include "platform/ipc/PeerProcess.hpp"
#include "platform/system/Error.hpp"

#include <expected>
#include <optional>

namespace kestrow::ipc {

// The peer of a connected socket as the kernel fixed it at connect time, with a pidfd.
std::expected<PeerProcess, Error> peerOfSocket(int socket);

// For kernels that hand out no pidfd with the credentials: one opened from the pid, accepted only
// while that process is alive and still runs as uid, so a pid reused by someone else fails.
std::optional<OwnedFd> pidfdForCredentials(pid_t pid, uid_t uid);

// Opens peer.executable as above; false when the process has gone or its program cannot be opened.
bool openPeerExecutable(PeerProcess& peer);

} // namespace kestrow::ipc
