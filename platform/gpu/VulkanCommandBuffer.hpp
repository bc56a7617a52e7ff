#pragma once

// A VulkanDevice command buffer: one primary VkCommandBuffer, from a command pool of its own so
// that recording on the application's thread never races the completion thread that frees it.
//
// The buffer is begun when made. The application records into commandBuffer() until it commits
// (never begins, ends, resets or frees it itself), and hands every texture it records against to
// useTexture() and anything else the GPU will read (pipelines, framebuffers) to retain(), so that
// they live until the GPU has finished. commit() ends the buffer with a barrier that makes all
// of its writes visible to the host (to every process that maps the surfaces) and submits it to
// the device's queue with a fence of its own.
//
// Completion: the device's completion thread waits for the fences in submission order. When a
// fence signals, the status becomes completed (4); when the wait reports a lost device, or when
// ending or submitting the buffer failed, the status becomes error (5). Either way the retained
// objects are released and then the completed handlers run once each, on the completion thread
// (see CommandBuffer). The buffer and its device may be released from a handler.
//
// Recording is not synchronised: one thread at a time, and only before commit.

#include "platform/gpu/CommandBuffer.hpp"
#include "platform/gpu/VulkanHandle.hpp"

#include <vulkan/vulkan.h>

#include <memory>
#include <mutex>
#include <vector>

namespace kestrow::gpu {

class VulkanDevice;
class VulkanTexture;

class VulkanCommandBuffer final : public CommandBuffer {
    struct ConstructionKey { };

public:
    // Null when the pool, the buffer or its beginning fails.
    static std::shared_ptr<VulkanCommandBuffer> create(std::shared_ptr<VulkanDevice> device);

    VulkanCommandBuffer(ConstructionKey, std::shared_ptr<VulkanDevice> device, VulkanHandle<VkCommandPool> pool,
        VkCommandBuffer commandBuffer);
    ~VulkanCommandBuffer() override;

    std::shared_ptr<Device> device() const override;
    const std::shared_ptr<VulkanDevice>& vulkanDevice() const { return m_device; }

    VkCommandBuffer commandBuffer() const { return m_commandBuffer; }

    // Keeps texture alive until the buffer has finished. False (and nothing kept) for a texture
    // of another device, and after commit.
    bool useTexture(std::shared_ptr<VulkanTexture> texture);
    // Keeps anything the recorded work refers to alive until the buffer has finished; released in
    // the reverse order of retaining. False after commit.
    bool retain(std::shared_ptr<const void> object);

private:
    void submit() override;
    // On the completion thread.
    void waitAndFinish();
    void release();

    std::shared_ptr<VulkanDevice> m_device;
    VulkanHandle<VkCommandPool> m_pool;
    VkCommandBuffer m_commandBuffer = VK_NULL_HANDLE; // freed with the pool
    VulkanHandle<VkFence> m_fence;
    bool m_submitted = false;
    std::mutex m_retainedMutex;
    std::vector<std::shared_ptr<const void>> m_retained;
};

} // namespace kestrow::gpu
