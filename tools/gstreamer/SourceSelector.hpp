#pragma once

// Which frame-sharing source kestrowsrc receives: the first server listed in the directory (in
// the order the servers appeared) whose description matches every criterion that is set. With
// none set, the first server listed.

#include "platform/framesharing/Description.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestrow::gstreamer {

struct SourceSelector {
    std::optional<std::string> serverName;
    std::optional<std::string> applicationName;
    std::optional<std::string> uuid;

    bool matches(const framesharing::Description& description) const;
    std::optional<framesharing::Description> first(const std::vector<framesharing::Description>& servers) const;
};

} // namespace kestrow::gstreamer
