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
// A client in a sandbox of its own (a user and pid namespace of its own, a /proc of its own) cannot
// see the service's process: the kernel gives the service's pid as 0 there. For such a client the
// service's hello carries the service's program file (openOwnProgramFile, once at start-up),
// and the client judges that file instead (sentProgramFile). What that proves, and what it cannot,
// is in docs/threat-model.md: the file says which program the service claims to run; that the
// process behind the socket is the one that sent it rests on the socket, which the sandbox's
// maker bound in from outside. Only a peer truly out of sight is judged so: one whose own /proc
// entry merely refuses to open (a process can make itself non-dumpable) is refused instead, or it
// could choose to be judged by any signed file it can open.
//
// Any thread; each call stands alone.

#include "platform/ipc/PeerProcess.hpp"
#include "platform/system/Error.hpp"

#include <expected>
#include <memory>
#include <optional>

namespace kestrow::ipc {

// The peer of a connected socket as the kernel fixed it at connect time, with a pidfd.
std::expected<PeerProcess, Error> peerOfSocket(int socket);

// For kernels that hand out no pidfd with the credentials: one opened from the pid, accepted only
// while that process is alive and still runs as uid, so a pid reused by someone else fails.
std::optional<OwnedFd> pidfdForCredentials(pid_t pid, uid_t uid);

// Opens peer.executable as above, with the process's /proc directory and its program watch;
// false when the process has gone or its program or memory cannot be opened.
bool openPeerExecutable(PeerProcess& peer);

// A program watch: a /proc file bound to the memory of the process as it runs now. Once the
// process executes another program (or exits) the watch reads nothing, whatever the pid names by
// then. A peer that passed its check is served only while its watch still reads: what it sends
// after an exec is another program's.
std::optional<OwnedFd> openProgramWatch(int processDirectory);
bool stillRunsWatchedProgram(int programWatch);

// This process's own program file, opened read-only; null when it cannot be opened. A service's
// Listener opens it once, at start-up, and its connections' hellos bring it.
std::shared_ptr<const OwnedFd> openOwnProgramFile();

// Whether a peer with this pid (as the kernel gave it to this process) is out of this process's
// sight: its pid is 0 here (another pid namespace), or this process has no working /proc at all.
bool peerIsOutOfSight(pid_t pid);

// A program file a peer out of sight sent with its hello, if it may be judged: a regular file,
// open for reading only. The verifier reads it with pread only.
std::expected<OwnedFd, Error> sentProgramFile(OwnedFd file);

} // namespace kestrow::ipc
