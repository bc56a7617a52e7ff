#pragma once

// Conversion between Date and libplist's form of a date, internal to this layer.
//
// libplist 2.2 keeps a date as a double of seconds since 2001-01-01T00:00:00Z, but hands it in and
// out only as 32-bit whole seconds plus microseconds: that limits dates to late 1932 .. early 2069.

#include "platform/plist/Node.hpp"

#include <cstdint>
#include <optional>

namespace kestrow::plist {

struct LibplistDate {
    int32_t seconds;
    int32_t microseconds;
};

// Absent for a date outside the range above, or not a number.
std::optional<LibplistDate> toLibplistDate(Date date);
// Absent when libplist reports the out-of-range marker (INT32_MIN seconds).
std::optional<Date> fromLibplistDate(LibplistDate date);

} // namespace kestrow::plist
