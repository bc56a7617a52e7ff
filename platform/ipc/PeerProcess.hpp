#pragma once

// The process at the other end of a connection, as the kernel reported it with the peer's first
// frame (SCM_CREDENTIALS, and SCM_PIDFD where the kernel has it). The pidfd pins the process: a
// check made through it cannot be fooled by a reused pid. Owned by the connection; handed by
// reference to the code-signature check.

#include "platform/system/OwnedFd.hpp"

#include <sys/types.h>

namespace kestrow::ipc {

struct PeerProcess {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    OwnedFd pidfd;
};

} // namespace kestrow::ipc
