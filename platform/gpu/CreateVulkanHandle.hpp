#pragma once

// Makes a Vulkan object that belongs to a device and owns it in one step, for the create and
// allocate functions of the common shape VkResult(VkDevice, const Info*, const VkAllocationCallbacks*,
// Handle*) (vkCreateImage, vkAllocateMemory, vkCreateRenderPass, ...). No state; any thread that
// may call the create function may call this. Kept out of VulkanHandle.hpp, which the kit installs
// for applications, since it brings the system's Error with it.

#include "platform/gpu/VulkanError.hpp"
#include "platform/gpu/VulkanHandle.hpp"

#include <expected>

namespace kestrow::gpu {

// The object, destroyed with destroy when the handle goes; otherwise the failure, named after call.
template<typename Handle, typename Info>
std::expected<VulkanHandle<Handle>, Error> createVulkanHandle(const char* call, VkDevice device,
    VkResult (*create)(VkDevice, const Info*, const VkAllocationCallbacks*, Handle*), const Info& info,
    typename VulkanHandle<Handle>::Destroy destroy)
{
    Handle handle = VK_NULL_HANDLE;
    if (auto result = create(device, &info, nullptr, &handle); result != VK_SUCCESS)
        return vulkanFailure(call, result);
    return VulkanHandle<Handle>(device, handle, destroy);
}

} // namespace kestrow::gpu
