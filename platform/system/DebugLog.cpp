/*
 * Builds each line whole in memory, then hands it to write(2) directly, bypassing stdio buffers.
 */
#include "platform/system/DebugLog.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace kestrow::system {

bool readDebugVariable()
{
    const char* value = std::getenv("KESTROW_DEBUG");
    return value && std::string_view(value) == "1";
}

void writeDebugLine(std::string_view component, std::string_view message)
{
    std::string line;
    // 16 leaves room for the brackets, colon, space, newline and a pid of several digits.
    line.reserve(component.size() + message.size() + 16);
    line.append(component).append("[").append(std::to_string(::getpid())).append("]: ");
    // Unsigned, so UTF-8 bytes from 0x80 up pass through instead of comparing as negative.
    for (unsigned char c : message)
        line += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    line += '\n';
    // Standard error may be a pipe that is gone: the line is then dropped, never retried.
    for (size_t written = 0; written < line.size();) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += size_t(n);
    }
}

} // namespace kestrow::system
