#pragma once

// A peer program run as a child process, driven line by line over its stdin and stdout. The
// destructor kills the child (if it still runs) and reaps it, so no test leaves one behind.

#include "platform/system/OwnedFd.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrow::testing {

class SpawnedPeer {
public:
    explicit SpawnedPeer(const std::vector<std::string>& arguments);
    ~SpawnedPeer();
    SpawnedPeer(const SpawnedPeer&) = delete;
    SpawnedPeer& operator=(const SpawnedPeer&) = delete;

    bool started() const { return m_pid > 0; }
    void send(const std::string& line);
    // The next line the peer prints, or none when none comes within the timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGKILL, then reaps the child.
    void kill();

private:
    pid_t m_pid = -1;
    OwnedFd m_input;
    OwnedFd m_output;
    std::string m_buffer;
};

} // namespace kestrow::testing
