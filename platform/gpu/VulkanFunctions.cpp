/*
 * Fills one table of entry points in two passes over the header's lists. The instance pass asks
 * the given getInstanceProcAddr, and the device pass asks the vkGetDeviceProcAddr that the first
 * pass found. Both note the first name that does not resolve, and a gap in either pass returns an
 * error instead of a partly filled table.
 */
#include "platform/gpu/VulkanFunctions.hpp"

#include <cerrno>
#include <string>

namespace kestrow::gpu {

std::expected<VulkanFunctions, Error> VulkanFunctions::load(PFN_vkGetInstanceProcAddr getInstanceProcAddr,
    VkInstance instance, VkDevice device, bool hostImportEnabled)
{
    if (!getInstanceProcAddr)
        return std::unexpected(Error::withCode("vkGetInstanceProcAddr", EINVAL));
    VulkanFunctions functions;
    std::string missing;
#define KESTROW_VULKAN_LOAD_INSTANCE(name)                                                               \
    functions.name = reinterpret_cast<PFN_##name>(getInstanceProcAddr(instance, #name));                \
    if (!functions.name && missing.empty())                                                             \
        missing = #name;
    KESTROW_VULKAN_INSTANCE_FUNCTIONS(KESTROW_VULKAN_LOAD_INSTANCE)
#undef KESTROW_VULKAN_LOAD_INSTANCE
    if (!missing.empty())
        return std::unexpected(Error::withCode(missing, ENOTSUP));

// Calls through functions.vkGetDeviceProcAddr, so the instance pass must already have returned if
// that pointer was missing.
#define KESTROW_VULKAN_LOAD_DEVICE(name)                                                                 \
    functions.name = reinterpret_cast<PFN_##name>(functions.vkGetDeviceProcAddr(device, #name));        \
    if (!functions.name && missing.empty())                                                             \
        missing = #name;
    KESTROW_VULKAN_DEVICE_FUNCTIONS(KESTROW_VULKAN_LOAD_DEVICE)
#undef KESTROW_VULKAN_LOAD_DEVICE
    if (hostImportEnabled) {
        // Without host import the pointer stays null and that is no error, so callers must know
        // import is enabled before using it.
        functions.vkGetMemoryHostPointerPropertiesEXT = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
            functions.vkGetDeviceProcAddr(device, "vkGetMemoryHostPointerPropertiesEXT"));
        if (!functions.vkGetMemoryHostPointerPropertiesEXT && missing.empty())
            missing = "vkGetMemoryHostPointerPropertiesEXT";
    }
    if (!missing.empty())
        return std::unexpected(Error::withCode(missing, ENOTSUP));
    return functions;
}

} // namespace kestrow::gpu
