#pragma once

// The items of an option's comma-separated value ("lockstep,free", "RtpRaw,SrtVp8"), as the
// benchmarks take their lists of sizes, modes and the like.

#include <sstream>
#include <string>
#include <vector>

namespace kestrow::bench {

inline std::vector<std::string> commaSeparated(const std::string& text)
{
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, ',');)
        parts.push_back(part);
    return parts;
}

} // namespace kestrow::bench
