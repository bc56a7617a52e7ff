#pragma once

// The options that both demo clients take, read the same way in both: how long to run and which
// device to use.

#include "DemoDevice.hpp"
#include "tools/support/ToolSupport.hpp"

#include <optional>
#include <string>
#include <string_view>

class DemoOptions {
public:
    unsigned seconds = 10;                                 // --seconds N, 1 to 3600
    DemoDevice::Kind device = DemoDevice::Kind::automatic; // --device auto|vulkan|cpu

    // True when argument is one of these options; its value is then taken, or, when bad, told to
    // the user through tool and status set to the exit status of a usage error.
    bool take(const ToolSupport& tool, std::string_view argument, const std::string& value, std::optional<int>& status);
};
