/*
 * Recognises one argument at a time and stores its value; a bad value sets status and leaves the
 * field as it was.
 */
#include "DemoOptions.hpp"

bool DemoOptions::take(const ToolSupport& tool, std::string_view argument, const std::string& value,
    std::optional<int>& status)
{
    if (argument == "--seconds") {
        auto parsed = ToolSupport::parseNumber<unsigned>(value);
        // Text that is not a number and numbers out of range get the same message: 1 and 3600 are
        // accepted, 0 and 3601 are not.
        if (!parsed || *parsed < 1 || *parsed > 3600)
            status = tool.badUsage("--seconds wants 1 to 3600, not '" + value + "'");
        else
            seconds = *parsed;
        return true;
    }
    if (argument == "--device") {
        if (value == "auto")
            device = DemoDevice::Kind::automatic;
        else if (value == "vulkan")
            device = DemoDevice::Kind::vulkan;
        else if (value == "cpu")
            device = DemoDevice::Kind::cpu;
        else
            status = tool.badUsage("--device wants auto, vulkan or cpu, not '" + value + "'");
        return true;
    }
    return false;
}
