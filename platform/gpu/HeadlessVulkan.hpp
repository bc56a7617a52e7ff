#pragma once

#include "platform/system/Export.hpp"

// A Vulkan instance, physical device, device and queue of our own, for tools, tests, benchmarks
// and the demo, which have no application's Vulkan to borrow. It picks the first GPU that can
// import host memory (lavapipe counts), enables what VulkanDevice::extensionsToEnable asks for,
// and with Validation::whenAvailable turns on VK_LAYER_KHRONOS_validation (when installed) with a
// debug messenger that stores every error message in validationLog().
//
// Owned by std::shared_ptr. Devices made with makeDevice() hold it, so the Vulkan objects live
// until the last device, texture and command buffer are gone; it destroys them (device, then
// messenger, then instance) when the last holder releases it. The validation log outlives it for
// whoever kept a reference, so that messages from the teardown itself are seen too. The last
// holder may be a device's completion thread (a command buffer is released there right after its
// handlers ran), which then destroys the Vulkan objects and unloads the driver: a program about
// to exit waits until the teardown has finished (with validation on, until it holds the only
// reference to validationLog(), which this object releases last).

#include "platform/gpu/VulkanDevice.hpp"
#include "platform/gpu/VulkanValidationLog.hpp"
#include "platform/system/Error.hpp"

#include <vulkan/vulkan.h>

#include <expected>
#include <memory>

namespace kestrow::gpu {

class KESTROW_EXPORT HeadlessVulkan : public std::enable_shared_from_this<HeadlessVulkan> {
    struct ConstructionKey { };

public:
    enum class Validation { off, whenAvailable };

    // Fails (ENODEV) when there is no Vulkan 1.1 device with a graphics queue.
    static std::expected<std::shared_ptr<HeadlessVulkan>, Error> create(Validation validation);

    explicit HeadlessVulkan(ConstructionKey);
    ~HeadlessVulkan();
    HeadlessVulkan(const HeadlessVulkan&) = delete;
    HeadlessVulkan& operator=(const HeadlessVulkan&) = delete;

    // A device over these handles. Every call makes a new VulkanDevice, with a registryID of its own.
    std::expected<std::shared_ptr<VulkanDevice>, Error> makeDevice();

    // Null when validation is off or the layer is not installed.
    const std::shared_ptr<VulkanValidationLog>& validationLog() const { return m_validationLog; }

private:
    std::expected<void, Error> createInstance(Validation validation);
    std::expected<void, Error> createDevice();

    std::shared_ptr<VulkanValidationLog> m_validationLog;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT m_messenger = VK_NULL_HANDLE;
    VkPhysicalDevice m_physicalDevice = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkQueue m_queue = VK_NULL_HANDLE;
    uint32_t m_queueFamilyIndex = 0;
    std::vector<std::string> m_enabledExtensions;
};

} // namespace kestrow::gpu
