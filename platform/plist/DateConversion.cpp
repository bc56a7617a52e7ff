#include "platform/plist/DateConversion.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>

namespace kestrow::plist {

namespace {

// The Unix time of 2001-01-01T00:00:00Z, from which list dates count.
constexpr double referenceDateOffset = 978307200.0;

bool fitsSeconds(double seconds)
{
    // INT32_MIN itself is what libplist returns for dates it cannot convert, so it is never written.
    return seconds > INT32_MIN && seconds <= INT32_MAX;
}

} // namespace

std::optional<LibplistDate> toLibplistDate(Date date)
{
    // libplist adds the two parts as given, so both carry the date's sign.
    double sinceReference = date.time_since_epoch().count() - referenceDateOffset;
    if (!std::isfinite(sinceReference))
        return std::nullopt;
    double whole = std::trunc(sinceReference);
    auto microseconds = std::llround((sinceReference - whole) * 1e6);
    if (microseconds == 1'000'000 || microseconds == -1'000'000) {
        whole += static_cast<double>(microseconds / 1'000'000);
        microseconds = 0;
    }
    if (!fitsSeconds(whole))
        return std::nullopt;
    return LibplistDate { static_cast<int32_t>(whole), static_cast<int32_t>(microseconds) };
}

std::optional<Date> fromLibplistDate(LibplistDate date)
{
    // libplist converts its double to 32-bit seconds; a date outside that range (or not a number)
    // comes out as INT32_MIN.
    if (date.seconds == INT32_MIN)
        return std::nullopt;
    // The microseconds come back without their sign; they share the sign of the seconds. (A date
    // less than one second before 2001 loses its sign in libplist itself and reads as after it.)
    double fraction = std::abs(date.microseconds) / 1e6;
    double sinceReference = date.seconds < 0 ? date.seconds - fraction : date.seconds + fraction;
    return Date(std::chrono::duration<double>(sinceReference + referenceDateOffset));
}

} // namespace kestrow::plist
