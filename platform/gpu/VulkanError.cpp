/*
 * Picks an errno for a VkResult with a single switch and wraps both in an Error, which
 * vulkanFailure then returns as an unexpected value.
 */
#include "platform/gpu/VulkanError.hpp"

#include <cerrno>

namespace kestrow::gpu {

Error vulkanError(const std::string& call, VkResult result)
{
    int code = EIO;
    switch (result) {
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
    case VK_ERROR_TOO_MANY_OBJECTS:
        code = ENOMEM;
        break;
    case VK_ERROR_INITIALIZATION_FAILED:
    case VK_ERROR_INCOMPATIBLE_DRIVER:
    case VK_ERROR_DEVICE_LOST:
        code = ENODEV;
        break;
    case VK_ERROR_EXTENSION_NOT_PRESENT:
    case VK_ERROR_FEATURE_NOT_PRESENT:
    case VK_ERROR_LAYER_NOT_PRESENT:
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
        code = ENOTSUP;
        break;
    default:
        break;
    }
    // A lost device in vkQueueSubmit reads "vkQueueSubmit (VkResult -4)" and carries ENODEV.
    return Error::withCode(call + " (VkResult " + std::to_string(int(result)) + ")", code);
}

} // namespace kestrow::gpu
