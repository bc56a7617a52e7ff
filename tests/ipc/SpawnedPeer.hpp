#pragma once

// A peer program started for one test with posix_spawn (never fork: the test process has
// threads). Its standard input is a pipe from the test, so it exits when the test ends it or dies;
// its first line of output says it is ready. Destroying the SpawnedPeer kills and reaps it.

#include "platform/system/Error.hpp"
#include "platform/system/OwnedFd.hpp"

#include <expected>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrow::ipctest {

class SpawnedPeer {
public:
    // Starts the program with these arguments and waits (up to 10 s) for its "ready" line.
    // listeningSocket, when valid, becomes the child's descriptor 3 with LISTEN_FDS=1.
    static std::expected<std::unique_ptr<SpawnedPeer>, Error> spawn(const std::vector<std::string>& arguments,
        int listeningSocket = -1);

    SpawnedPeer(pid_t pid, OwnedFd input);
    ~SpawnedPeer();
    SpawnedPeer(const SpawnedPeer&) = delete;
    SpawnedPeer& operator=(const SpawnedPeer&) = delete;

    pid_t pid() const { return m_pid; }
    void kill();

private:
    pid_t m_pid;
    OwnedFd m_input;
    bool m_reaped = false;
};

} // namespace kestrow::ipctest
