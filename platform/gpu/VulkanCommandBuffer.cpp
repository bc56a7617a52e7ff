#include "platform/gpu/VulkanCommandBuffer.hpp"

#include "platform/gpu/VulkanDevice.hpp"
#include "platform/gpu/VulkanTexture.hpp"

namespace kestrow::gpu {

std::shared_ptr<VulkanCommandBuffer> VulkanCommandBuffer::create(std::shared_ptr<VulkanDevice> device)
{
    auto recording = device->beginCommandBuffer();
    if (!recording)
        return nullptr;
    return std::make_shared<VulkanCommandBuffer>(ConstructionKey {}, std::move(device), std::move(recording->pool),
        recording->commandBuffer);
}

VulkanCommandBuffer::VulkanCommandBuffer(ConstructionKey, std::shared_ptr<VulkanDevice> device,
    VulkanHandle<VkCommandPool> pool, VkCommandBuffer commandBuffer)
    : m_device(std::move(device))
    , m_pool(std::move(pool))
    , m_commandBuffer(commandBuffer)
{
}

// The buffer goes only once nobody holds it, which after a commit is after its completion: the
// device's job holds it until then. So the fence and pool are no longer in the GPU's hands.
VulkanCommandBuffer::~VulkanCommandBuffer() = default;

std::shared_ptr<Device> VulkanCommandBuffer::device() const
{
    return m_device;
}

bool VulkanCommandBuffer::useTexture(std::shared_ptr<VulkanTexture> texture)
{
    if (!texture || texture->vulkanDevice() != m_device)
        return false;
    return retain(std::move(texture));
}

bool VulkanCommandBuffer::retain(std::shared_ptr<const void> object)
{
    std::lock_guard lock(m_retainedMutex);
    if (!object || !isOpenForEncoding())
        return false;
    m_retained.push_back(std::move(object));
    return true;
}

void VulkanCommandBuffer::submit()
{
    const auto& vk = m_device->functions();
    VkDevice vkDevice = m_device->vkDevice();

    // Everything the buffer wrote must reach the host before the fence signals: another process
    // reads the surface as soon as it hears of the completion.
    VkMemoryBarrier toHost {
        .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
        .srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT,
        .dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT,
    };
    vk.vkCmdPipelineBarrier(m_commandBuffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
        &toHost, 0, nullptr, 0, nullptr);

    bool ready = vk.vkEndCommandBuffer(m_commandBuffer) == VK_SUCCESS;
    if (ready) {
        VkFenceCreateInfo fenceInfo { .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO };
        VkFence fence = VK_NULL_HANDLE;
        ready = vk.vkCreateFence(vkDevice, &fenceInfo, nullptr, &fence) == VK_SUCCESS;
        if (ready)
            m_fence = VulkanHandle<VkFence>(vkDevice, fence, vk.vkDestroyFence);
    }

    // The job holds the buffer, and through it the device, until the handlers have run. It is
    // posted under the queue lock so that the completion thread sees submissions in queue order.
    auto self = std::static_pointer_cast<VulkanCommandBuffer>(shared_from_this());
    std::lock_guard lock(m_device->queueMutex());
    if (ready) {
        VkSubmitInfo submitInfo {
            .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
            .commandBufferCount = 1,
            .pCommandBuffers = &m_commandBuffer,
        };
        m_submitted = vk.vkQueueSubmit(m_device->handles().queue, 1, &submitInfo, m_fence.get()) == VK_SUCCESS;
    }
    m_device->m_completion.post([self = std::move(self)] { self->waitAndFinish(); });
}

void VulkanCommandBuffer::waitAndFinish()
{
    auto status = CommandBufferStatus::error;
    if (m_submitted) {
        markScheduled();
        VkFence fence = m_fence.get();
        if (m_device->functions().vkWaitForFences(m_device->vkDevice(), 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS)
            status = CommandBufferStatus::completed;
    }
    release();
    finish(status);
}

void VulkanCommandBuffer::release()
{
    std::vector<std::shared_ptr<const void>> retained;
    {
        std::lock_guard lock(m_retainedMutex);
        retained = std::move(m_retained);
    }
    // Last retained, first released: what an object was made from outlives it.
    while (!retained.empty())
        retained.pop_back();
}

} // namespace kestrow::gpu
