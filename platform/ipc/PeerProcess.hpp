#pragma once

// The process at the other end of a connection, and the program it ran when this side looked.
//
// pid, uid and gid are as the kernel reported them: on the service side from the socket itself
// (SO_PEERCRED, fixed when the peer connected), on the client side from the service's first frame
// (SCM_CREDENTIALS). The pidfd (SO_PEERPIDFD or SCM_PIDFD) pins that process, so a reused pid
// cannot stand in for it. executable is the program file, opened through /proc while the pidfd
// said the process was alive (openPeerExecutable): what a code-signature check reads; with it the
// process's /proc directory (what the check of the code it runs reads) and its program watch (a
// file of /proc bound to the process's memory as it was then, which stops reading once the process
// executes another program: PeerIdentity.hpp), which the connection keeps for itself when the check
// begins. Owned by the connection's peer check; the verifier gets it by reference.

#include "platform/system/OwnedFd.hpp"

#include <sys/types.h>

namespace kestrow::ipc {

struct PeerProcess {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    OwnedFd pidfd;
    OwnedFd executable;
    // The executable came with the peer's hello instead of from /proc: for a service whose process
    // this side cannot see (PeerIdentity.hpp, sentExecutable).
    bool executableSentByPeer = false;
    OwnedFd processDirectory;
    OwnedFd programWatch;
};

} // namespace kestrow::ipc
