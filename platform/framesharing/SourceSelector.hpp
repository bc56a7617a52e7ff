#pragma once

// Which frame-sharing source a receiver wants: the first server listed in the directory (in the
// order the servers appeared) whose description matches every criterion that is set. With none
// set, the first server listed. A description whose entry is missing or not a string matches no
// criterion on that entry. Entries are compared exactly, byte for byte.

#include "platform/framesharing/Description.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestrow::framesharing {

struct SourceSelector {
    std::optional<std::string> serverName = std::nullopt;
    std::optional<std::string> applicationName = std::nullopt;
    std::optional<std::string> uuid = std::nullopt;

    bool matches(const Description& description) const;
    std::optional<Description> first(const std::vector<Description>& servers) const;
};

} // namespace kestrow::framesharing
