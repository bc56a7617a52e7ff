#pragma once

// What both demo clients take from their surroundings: the bridge configuration they were built
// for and a look at the runtime directory, so that a sandboxed client can show what the sandbox
// lets it see there; and how they word names and times for their user.

#include "kit/BridgeConfiguration.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

class DemoEnvironment {
public:
    // The development configuration of the build (app group, team, service identifier).
    static kestrow::BridgeConfiguration configuration();

    struct RuntimeView {
        std::string path;                 // empty when there is no usable runtime directory
        std::string problem;              // why not, then
        std::vector<std::string> entries; // sorted
        bool frameSharingVisible = false;
    };
    // The runtime directory's entries as this process sees them, and whether the frame-sharing
    // directory is among them.
    static RuntimeView runtimeView();
    // The view in one line for the user.
    static std::string describe(const RuntimeView& view);

    // Names come from other programs: control characters would steer the terminal, so they are
    // shown as '?'.
    static std::string printable(std::string_view text);
    // "1.25 s"
    static std::string seconds(std::chrono::duration<double> duration);
};
