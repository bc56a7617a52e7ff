#pragma once

// The command channel of the test peers: lines on standard input, read without blocking longer
// than the caller allows, so a peer can go on with its own work between commands.

#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace kestrow::testing {

// A line from stdin if one arrives within the timeout; sets ended on end of input.
inline std::optional<std::string> readCommand(int timeoutMilliseconds, bool& ended)
{
    static std::string buffer;
    for (;;) {
        if (auto newline = buffer.find('\n'); newline != std::string::npos) {
            auto line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            return line;
        }
        pollfd fd { STDIN_FILENO, POLLIN, 0 };
        if (::poll(&fd, 1, timeoutMilliseconds) <= 0)
            return std::nullopt;
        char chunk[256];
        auto n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            ended = true;
            return std::nullopt;
        }
        buffer.append(chunk, size_t(n));
    }
}

} // namespace kestrow::testing
