#pragma once

// Text in double quotes, as the requirement language and the kit's messages write a value. The
// value is taken as it is: the callers quote only what has no quote of its own (the deployment's
// identifiers, and facts read from a verified signature for a reader). Private to the kit; not
// named quoted, which a std::string argument would find as std::quoted.

#include <string>
#include <string_view>

namespace kestrow {

inline std::string inQuotes(std::string_view value)
{
    // Built up rather than added to a literal, which g++ 12 takes for an overlapping copy when
    // optimising (-Wrestrict).
    std::string result(1, '"');
    result += value;
    result += '"';
    return result;
}

} // namespace kestrow
