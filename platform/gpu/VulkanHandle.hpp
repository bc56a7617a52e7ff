#pragma once

#include "platform/system/Export.hpp"

// One owned Vulkan object that belongs to a VkDevice (an image, a memory allocation, a fence, a
// command pool, ...): destroyed with its device's destroy function when the holder goes. Every
// such destroy function has the shape void(VkDevice, Handle, const VkAllocationCallbacks*), which
// is all this needs. Move-only; the device must outlive the handle, which the owners guarantee by
// holding their VulkanDevice.

#include <vulkan/vulkan.h>

#include <utility>

namespace kestrow::gpu {

template<typename Handle>
class KESTROW_EXPORT VulkanHandle {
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

} // namespace kestrow::gpu
