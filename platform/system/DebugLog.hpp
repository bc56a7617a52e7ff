#pragma once

// Saying why, on request. The system logs nothing; with KESTROW_DEBUG=1 in its environment, a
// process of ours writes one line to standard error for each connection that failed or was lost
// and each request it refused, with the reason:
//
//   KestrowService[1234]: refused openOutput "Example" 0x10: bad dimensions
//
// The variable is read once, on the first check; any other value (or none) leaves debugEnabled()
// false, and then debugLine() formats nothing and writes nothing. Any thread: a line goes out in a
// single write, so lines of several threads never interleave. Text from other programs (names,
// identifiers) may be passed as it came: control characters are shown as '?'.

#include <sstream>
#include <string>
#include <string_view>

namespace kestrow::system {

bool readDebugVariable();

inline bool debugEnabled()
{
    static const bool enabled = readDebugVariable();
    return enabled;
}

// Writes "<component>[<pid>]: <message>" and a newline to standard error, whether enabled or not.
void writeDebugLine(std::string_view component, std::string_view message);

// The parts (anything a stream takes) joined into the message, only when enabled.
template<typename... Parts>
void debugLine(std::string_view component, const Parts&... parts)
{
    if (!debugEnabled())
        return;
    std::ostringstream message;
    (message << ... << parts);
    writeDebugLine(component, message.str());
}

} // namespace kestrow::system
