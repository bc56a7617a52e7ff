#pragma once

#include "platform/system/Export.hpp"

// A Vulkan GPU as a gpu::Device, over the application's own instance, physical device, device
// and queue. Textures are VkImages whose memory is the surface's own mapping, imported with
// VK_EXT_external_memory_host, so what one process draws another sees without a pixel copied
// (see VulkanTexture for the rules). Command buffers are VkCommandBuffers submitted to the
// application's queue with a fence each (see VulkanCommandBuffer).
//
// Ownership: the application owns the Vulkan handles. It either hands the device an owner that
// keeps them alive (Handles::owner, held until the device and everything made from it are gone;
// HeadlessVulkan does this) or keeps them alive itself for as long as the device, its textures
// and its command buffers live. Textures and command buffers hold their device.
//
// Threads: usable from any thread. VkQueue is externally synchronised, so the device submits
// only while holding queueMutex(); an application that submits to the same queue itself takes
// that mutex around its own vkQueueSubmit. One completion thread per device waits for the
// submitted fences in submission order and runs the completed handlers there; it asks for
// real-time scheduling (dispatch/RealtimeScheduling.hpp), as frames wait on it. The last reference
// to the device may be dropped anywhere, including in a completed handler.
//
// registryID tells device objects apart, not GPUs: a texture is a VkImage of one VkDevice and is
// of no use to another, even over the same GPU (an application that recovers from a lost device
// makes a new VkDevice, quite possibly at the old one's handle value). So every VulkanDevice gets
// a number of its own from a process-wide counter, never reused within the process, with bit 63
// clear so that it never equals the CPU device's. Callers compare registryIDs only within one
// process.

#include "platform/gpu/Device.hpp"
#include "platform/gpu/VulkanFunctions.hpp"
#include "platform/gpu/VulkanHandle.hpp"
#include "platform/gpu/WorkerThread.hpp"
#include "platform/system/Error.hpp"

#include <vulkan/vulkan.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrow::gpu {

class VulkanCommandBuffer;
class VulkanTexture;

class KESTROW_EXPORT VulkanDevice final : public Device {
    struct ConstructionKey { };

public:
    struct Handles {
        VkInstance instance = VK_NULL_HANDLE;
        VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
        VkDevice device = VK_NULL_HANDLE;
        VkQueue queue = VK_NULL_HANDLE;
        uint32_t queueFamilyIndex = 0;
        // The device extensions the application enabled when it created device. Textures need
        // VK_EXT_external_memory_host; VK_EXT_image_drm_format_modifier lets the device follow a
        // surface's own row pitch where the driver would choose another. extensionsToEnable()
        // says which of these a physical device offers.
        std::vector<std::string> enabledExtensions;
        // The application's loader entry point; every other entry point is loaded through it.
        PFN_vkGetInstanceProcAddr getInstanceProcAddr = vkGetInstanceProcAddr;
        // Keeps the handles alive; held by the device until it and all it made are gone.
        std::shared_ptr<const void> owner;
    };

    // Fails when the device is older than Vulkan 1.1 or an entry point is missing. A device
    // without VK_EXT_external_memory_host is created but refuses every texture.
    static std::expected<std::shared_ptr<VulkanDevice>, Error> create(Handles handles);

    // The device extensions an application should enable on physicalDevice for this device to
    // make textures: those of the ones named above (and what they need) that it offers.
    static std::vector<const char*> extensionsToEnable(VkPhysicalDevice physicalDevice);

    VulkanDevice(ConstructionKey, Handles handles, const VulkanFunctions& functions);
    ~VulkanDevice() override;

    uint64_t registryID() const override { return m_registryID; }
    std::shared_ptr<Texture> newTexture(const TextureDescriptor& descriptor, std::shared_ptr<Surface> surface,
        size_t plane) override;
    std::shared_ptr<CommandBuffer> newCommandBuffer() override;

    // The same, typed. Null when the device refuses the texture (see VulkanTexture) or cannot
    // make a command pool.
    std::shared_ptr<VulkanTexture> newVulkanTexture(const TextureDescriptor& descriptor,
        std::shared_ptr<Surface> surface);
    std::shared_ptr<VulkanCommandBuffer> newVulkanCommandBuffer();

    const Handles& handles() const { return m_handles; }
    VkDevice vkDevice() const { return m_handles.device; }
    const VulkanFunctions& functions() const { return m_functions; }
    std::mutex& queueMutex() { return m_queueMutex; }
    // The physical device's name, for tools that tell their user which device they used.
    const std::string& name() const { return m_name; }

    // What texture import may rely on, fixed at creation.
    bool canImportHostMemory() const { return m_functions.vkGetMemoryHostPointerPropertiesEXT != nullptr; }
    bool canUseExplicitPitch() const { return m_explicitPitch; }
    VkDeviceSize hostPointerAlignment() const { return m_hostPointerAlignment; }

    // A primary command buffer, begun for one submission, in a command pool of its own (so that
    // whoever frees it never races another thread recording into another pool's buffer).
    struct RecordingBuffer {
        VulkanHandle<VkCommandPool> pool;
        VkCommandBuffer commandBuffer = VK_NULL_HANDLE; // freed with the pool
    };
    std::expected<RecordingBuffer, Error> beginCommandBuffer();

    // Records one command buffer with record, submits it and waits for it, on the caller's
    // thread. For short set-up work (a new texture's layout), never for frames.
    std::expected<void, Error> runOnce(const std::function<void(VkCommandBuffer)>& record);

private:
    friend class VulkanCommandBuffer;

    Handles m_handles;
    VulkanFunctions m_functions;
    uint64_t m_registryID = 0;
    std::string m_name;
    bool m_explicitPitch = false;
    VkDeviceSize m_hostPointerAlignment = 0;
    std::mutex m_queueMutex;
    // Last, so that the thread has ended before the handles (and their owner) go.
    WorkerThread m_completion;
};

} // namespace kestrow::gpu
