#pragma once

// The one date type of the system: seconds since the Unix epoch in double precision, as the
// update request, the user defaults and property-list dates use it. Plain value, any thread.

#include <chrono>

namespace kestrow {

using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

} // namespace kestrow
