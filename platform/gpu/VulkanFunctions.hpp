#pragma once

#include "platform/system/Export.hpp"

// The Vulkan entry points the device uses, loaded once through the application's own
// vkGetInstanceProcAddr (and from it vkGetDeviceProcAddr), so that an application with its own
// loader, or a layer of its own between it and the driver, is served the way it serves itself.
// Calls go straight to the device's dispatch, which is also the cheaper path.
//
// A plain table of function pointers: copied freely, read from any thread.

#include "platform/system/Error.hpp"

#include <vulkan/vulkan.h>

#include <expected>

namespace kestrow::gpu {

#define KESTROW_VULKAN_INSTANCE_FUNCTIONS(X) \
    X(vkGetDeviceProcAddr)                   \
    X(vkGetPhysicalDeviceProperties)         \
    X(vkGetPhysicalDeviceProperties2)        \
    X(vkGetPhysicalDeviceImageFormatProperties2) \
    X(vkGetPhysicalDeviceMemoryProperties)

#define KESTROW_VULKAN_DEVICE_FUNCTIONS(X) \
    X(vkCreateImage)                       \
    X(vkDestroyImage)                      \
    X(vkGetImageMemoryRequirements)        \
    X(vkGetImageSubresourceLayout)         \
    X(vkAllocateMemory)                    \
    X(vkFreeMemory)                        \
    X(vkBindImageMemory)                   \
    X(vkCreateImageView)                   \
    X(vkDestroyImageView)                  \
    X(vkCreateCommandPool)                 \
    X(vkDestroyCommandPool)                \
    X(vkAllocateCommandBuffers)            \
    X(vkBeginCommandBuffer)                \
    X(vkEndCommandBuffer)                  \
    X(vkCmdPipelineBarrier)                \
    X(vkCreateFence)                       \
    X(vkDestroyFence)                      \
    X(vkWaitForFences)                     \
    X(vkQueueSubmit)                       \
    X(vkCreateRenderPass)                  \
    X(vkDestroyRenderPass)                 \
    X(vkCreateFramebuffer)                 \
    X(vkDestroyFramebuffer)                \
    X(vkCreateShaderModule)                \
    X(vkDestroyShaderModule)               \
    X(vkCreatePipelineLayout)              \
    X(vkDestroyPipelineLayout)             \
    X(vkCreateGraphicsPipelines)           \
    X(vkDestroyPipeline)                   \
    X(vkCmdBeginRenderPass)                \
    X(vkCmdEndRenderPass)                  \
    X(vkCmdBindPipeline)                   \
    X(vkCmdSetViewport)                    \
    X(vkCmdSetScissor)                     \
    X(vkCmdPushConstants)                  \
    X(vkCmdDraw)

struct KESTROW_EXPORT VulkanFunctions {
#define KESTROW_VULKAN_DECLARE(name) PFN_##name name = nullptr;
    KESTROW_VULKAN_INSTANCE_FUNCTIONS(KESTROW_VULKAN_DECLARE)
    KESTROW_VULKAN_DEVICE_FUNCTIONS(KESTROW_VULKAN_DECLARE)
#undef KESTROW_VULKAN_DECLARE
    // Present only when VK_EXT_external_memory_host is enabled on the device.
    PFN_vkGetMemoryHostPointerPropertiesEXT vkGetMemoryHostPointerPropertiesEXT = nullptr;

    // Fails (ENOTSUP, naming the function) when any required entry point is missing.
    static std::expected<VulkanFunctions, Error> load(PFN_vkGetInstanceProcAddr getInstanceProcAddr,
        VkInstance instance, VkDevice device, bool hostImportEnabled);
};

} // namespace kestrow::gpu
