#pragma once

// One owned Vulkan object that belongs to a VkDevice (an image, a memory allocation, a fence, a
// command pool, ...): destroyed with its device's destroy function when the holder goes. Every
// such destroy function has the shape void(VkDevice, Handle, const VkAllocationCallbacks*), which
// is all this needs. Move-only; the device must outlive the handle, which the owners guarantee by
// holding their VulkanDevice. createVulkanHandle makes and wraps one in a single step.

#include "platform/gpu/VulkanError.hpp"

#include <vulkan/vulkan.h>

#include <expected>
#include <utility>

namespace kestrow::gpu {

template<typename Handle>
class VulkanHandle {
public:
    using Destroy = void (*)(VkDevice, Handle, const VkAllocationCallbacks*);

    VulkanHandle() = default;
    VulkanHandle(VkDevice device, Handle handle, Destroy destroy)
        : m_device(device)
        , m_handle(handle)
        , m_destroy(destroy)
    {
    }
    VulkanHandle(const VulkanHandle&) = delete;
    VulkanHandle& operator=(const VulkanHandle&) = delete;
    VulkanHandle(VulkanHandle&& other) noexcept
        : m_device(other.m_device)
        , m_handle(std::exchange(other.m_handle, VK_NULL_HANDLE))
        , m_destroy(other.m_destroy)
    {
    }
    VulkanHandle& operator=(VulkanHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_device = other.m_device;
            m_handle = std::exchange(other.m_handle, VK_NULL_HANDLE);
            m_destroy = other.m_destroy;
        }
        return *this;
    }
    ~VulkanHandle() { reset(); }

    Handle get() const { return m_handle; }
    bool valid() const { return m_handle != VK_NULL_HANDLE; }

    void reset()
    {
        if (m_handle != VK_NULL_HANDLE)
            m_destroy(m_device, std::exchange(m_handle, VK_NULL_HANDLE), nullptr);
    }

private:
    VkDevice m_device = VK_NULL_HANDLE;
    Handle m_handle = VK_NULL_HANDLE;
    Destroy m_destroy = nullptr;
};

// Makes an object with a create or allocate function of the common shape
// VkResult(VkDevice, const Info*, const VkAllocationCallbacks*, Handle*) (vkCreateImage,
// vkAllocateMemory, ...) and owns it; otherwise the failure, named after call.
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
