#pragma once

// Turns a failed VkResult into the system's Error: the call, with the VkResult in its name, and
// the errno that says the same thing (ENOMEM for memory, ENODEV for a missing or lost device,
// ENOTSUP for a missing extension or feature, EIO otherwise).

#include "platform/system/Error.hpp"

#include <vulkan/vulkan.h>

#include <expected>
#include <string>

namespace kestrow::gpu {

Error vulkanError(const std::string& call, VkResult result);

inline std::unexpected<Error> vulkanFailure(const std::string& call, VkResult result)
{
    return std::unexpected(vulkanError(call, result));
}

} // namespace kestrow::gpu
