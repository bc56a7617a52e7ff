/*
 * Turns an application's Vulkan handles into a device that makes textures and command buffers. The
 * application asks extensionsToEnable() first, creates its VkDevice with the answer and passes
 * both to create(), which loads the entry points and checks the version before the constructor
 * reads the limits that texture import relies on. Frame command buffers and runOnce() both start
 * in beginCommandBuffer() and submit to the one queue under m_queueMutex. They differ in the wait:
 * runOnce() blocks its caller, while a VulkanCommandBuffer leaves it to m_completion.
 */
#include "platform/gpu/VulkanDevice.hpp"

#include "platform/dispatch/RealtimeScheduling.hpp"
#include "platform/gpu/VulkanCommandBuffer.hpp"
#include "platform/gpu/VulkanError.hpp"
#include "platform/gpu/VulkanHandle.hpp"
#include "platform/gpu/VulkanTexture.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace kestrow::gpu {

namespace {

// Compares the characters, not the pointers, as the list holds std::string. The answer reflects
// what the application says it enabled, which can be less than the driver offers.
bool isEnabled(const VulkanDevice::Handles& handles, const char* extension)
{
    return std::ranges::find(handles.enabledExtensions, extension) != handles.enabledExtensions.end();
}

} // namespace

namespace {

// The next device's registryID. A 63-bit counter does not run out.
std::atomic<uint64_t> nextRegistryID { 1 };

} // namespace

// Runs before any VkDevice exists, so it calls the linked loader directly instead of a
// VulkanFunctions table. A failed query gives an empty list, the same answer as a GPU that offers
// none of these extensions.
std::vector<const char*> VulkanDevice::extensionsToEnable(VkPhysicalDevice physicalDevice)
{
    uint32_t count = 0;
    if (vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, nullptr) != VK_SUCCESS)
        return {};
    std::vector<VkExtensionProperties> offered(count);
    // A list that grew since the count was taken yields VK_INCOMPLETE, which counts as a failure
    // here. If it shrank, the spare entries stay zeroed and match no name.
    if (vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, offered.data()) != VK_SUCCESS)
        return {};
    auto offers = [&](const char* name) {
        return std::ranges::any_of(offered, [&](const auto& e) { return std::strcmp(e.extensionName, name) == 0; });
    };
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(physicalDevice, &properties);

    std::vector<const char*> extensions;
    if (offers(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME))
        extensions.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    // Explicit pitches also need an image format list, core only from 1.2 on.
    bool formatList = properties.apiVersion >= VK_API_VERSION_1_2 || offers(VK_KHR_IMAGE_FORMAT_LIST_EXTENSION_NAME);
    // A 1.1 driver with the modifier extension but no format list gets neither name, because
    // enabling one without its dependency is invalid. With both it gets both names, and a 1.2
    // driver gets the modifier name alone.
    if (offers(VK_EXT_IMAGE_DRM_FORMAT_MODIFIER_EXTENSION_NAME) && formatList) {
        extensions.push_back(VK_EXT_IMAGE_DRM_FORMAT_MODIFIER_EXTENSION_NAME);
        if (properties.apiVersion < VK_API_VERSION_1_2)
            extensions.push_back(VK_KHR_IMAGE_FORMAT_LIST_EXTENSION_NAME);
    }
    // The pointers are string literals from the Vulkan headers, not names inside offered, so they
    // stay valid after this returns.
    return extensions;
}

std::expected<std::shared_ptr<VulkanDevice>, Error> VulkanDevice::create(Handles handles)
{
    // Checked before anything is loaded through the handles. They were passed by value, so when
    // creation fails this copy's reference to owner is dropped too.
    if (!handles.instance || !handles.physicalDevice || !handles.device || !handles.queue)
        return std::unexpected(Error::withCode("VulkanDevice::create", EINVAL));
    bool hostImport = isEnabled(handles, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    auto functions = VulkanFunctions::load(handles.getInstanceProcAddr, handles.instance, handles.device, hostImport);
    if (!functions)
        return std::unexpected(functions.error());
    VkPhysicalDeviceProperties properties;
    functions->vkGetPhysicalDeviceProperties(handles.physicalDevice, &properties);
    // The constructor calls vkGetPhysicalDeviceProperties2, which is core from 1.1 on, so an older
    // device has to be turned away before it is constructed.
    if (properties.apiVersion < VK_API_VERSION_1_1)
        return std::unexpected(Error::withCode("VulkanDevice::create (Vulkan 1.1)", ENOTSUP));
    return std::make_shared<VulkanDevice>(ConstructionKey {}, std::move(handles), *functions);
}

VulkanDevice::VulkanDevice(ConstructionKey, Handles handles, const VulkanFunctions& functions)
    : m_handles(std::move(handles))
    , m_functions(functions)
{
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT hostProperties {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT,
    };
    VkPhysicalDeviceProperties2 properties { .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2 };
    // The host-import properties may be chained only when the driver knows the extension.
    if (canImportHostMemory())
        properties.pNext = &hostProperties;
    m_functions.vkGetPhysicalDeviceProperties2(m_handles.physicalDevice, &properties);

    // The atomic increment gives devices created at the same time on different threads different
    // numbers: the first gets 1, the next 2.
    m_registryID = nextRegistryID.fetch_add(1) & ~(uint64_t(1) << 63);
    m_name = properties.properties.deviceName;
    // Stays 0 when the structure was not chained, so it means something only if
    // canImportHostMemory() is true.
    m_hostPointerAlignment = hostProperties.minImportedHostPointerAlignment;
    m_explicitPitch = isEnabled(m_handles, VK_EXT_IMAGE_DRM_FORMAT_MODIFIER_EXTENSION_NAME);
    // The completion thread hands every finished frame on, so it asks for real-time scheduling
    // before its first wait.
    m_completion.post([] { dispatch::makeCurrentThreadRealtime(); });
}

VulkanDevice::~VulkanDevice() = default;

std::shared_ptr<Texture> VulkanDevice::newTexture(const TextureDescriptor& descriptor, std::shared_ptr<Surface> surface,
    size_t plane)
{
    // newVulkanTexture() takes no plane, so without this check a request for another plane would
    // silently get plane 0.
    if (plane != 0)
        return nullptr;
    return newVulkanTexture(descriptor, std::move(surface));
}

std::shared_ptr<VulkanTexture> VulkanDevice::newVulkanTexture(const TextureDescriptor& descriptor,
    std::shared_ptr<Surface> surface)
{
    // shared_from_this() works only while a shared_ptr holds the device, which create() ensures;
    // it could not be called from the constructor.
    return VulkanTexture::create(std::static_pointer_cast<VulkanDevice>(shared_from_this()), descriptor,
        std::move(surface));
}

std::shared_ptr<CommandBuffer> VulkanDevice::newCommandBuffer()
{
    return newVulkanCommandBuffer();
}

std::shared_ptr<VulkanCommandBuffer> VulkanDevice::newVulkanCommandBuffer()
{
    return VulkanCommandBuffer::create(std::static_pointer_cast<VulkanDevice>(shared_from_this()));
}

// Makes a pool, allocates one primary buffer from it and begins it, so the caller can record at
// once. Ending, submitting and keeping the pool until the GPU has finished are the caller's part.
std::expected<VulkanDevice::RecordingBuffer, Error> VulkanDevice::beginCommandBuffer()
{
    const auto& vk = m_functions;
    VkDevice device = m_handles.device;
    VkCommandPoolCreateInfo poolInfo {
        .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
        .flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT,
        .queueFamilyIndex = m_handles.queueFamilyIndex,
    };
    VkCommandPool pool = VK_NULL_HANDLE;
    if (auto result = vk.vkCreateCommandPool(device, &poolInfo, nullptr, &pool); result != VK_SUCCESS)
        return vulkanFailure("vkCreateCommandPool", result);
    // The handle owns the pool from here on, so the failure returns below destroy it, and any
    // buffer allocated from it goes with it.
    RecordingBuffer recording { VulkanHandle<VkCommandPool>(device, pool, vk.vkDestroyCommandPool) };

    VkCommandBufferAllocateInfo allocateInfo {
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .commandPool = pool,
        .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
        .commandBufferCount = 1,
    };
    if (auto result = vk.vkAllocateCommandBuffers(device, &allocateInfo, &recording.commandBuffer); result != VK_SUCCESS)
        return vulkanFailure("vkAllocateCommandBuffers", result);
    VkCommandBufferBeginInfo beginInfo {
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
        .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
    };
    if (auto result = vk.vkBeginCommandBuffer(recording.commandBuffer, &beginInfo); result != VK_SUCCESS)
        return vulkanFailure("vkBeginCommandBuffer", result);
    return recording;
}

// Everything happens on the calling thread, and record runs before the queue lock is taken. An
// error from any step is returned; when ending the buffer or creating the fence fails, nothing has
// been submitted.
std::expected<void, Error> VulkanDevice::runOnce(const std::function<void(VkCommandBuffer)>& record)
{
    const auto& vk = m_functions;
    VkDevice device = m_handles.device;
    auto recording = beginCommandBuffer();
    if (!recording)
        return std::unexpected(recording.error());
    VkCommandBuffer commandBuffer = recording->commandBuffer;
    record(commandBuffer);
    if (auto result = vk.vkEndCommandBuffer(commandBuffer); result != VK_SUCCESS)
        return vulkanFailure("vkEndCommandBuffer", result);

    VkFenceCreateInfo fenceInfo { .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO };
    VkFence rawFence = VK_NULL_HANDLE;
    if (auto result = vk.vkCreateFence(device, &fenceInfo, nullptr, &rawFence); result != VK_SUCCESS)
        return vulkanFailure("vkCreateFence", result);
    // The fence and the pool are destroyed when this function returns. After a successful
    // submission that must not happen before the wait below, as the GPU is still using both.
    VulkanHandle<VkFence> fence(device, rawFence, vk.vkDestroyFence);

    VkSubmitInfo submitInfo {
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
        .commandBufferCount = 1,
        .pCommandBuffers = &commandBuffer,
    };
    {
        // Held for the submission only. Waiting under the lock would stop other threads from
        // submitting until this work had finished.
        std::lock_guard lock(m_queueMutex);
        if (auto result = vk.vkQueueSubmit(m_handles.queue, 1, &submitInfo, fence.get()); result != VK_SUCCESS)
            return vulkanFailure("vkQueueSubmit", result);
    }
    VkFence fences[] = { fence.get() };
    // A lost device has finished with everything it was given, so the pool and fence may go.
    if (auto result = vk.vkWaitForFences(device, 1, fences, VK_TRUE, UINT64_MAX); result != VK_SUCCESS)
        return vulkanFailure("vkWaitForFences", result);
    return {};
}

} // namespace kestrow::gpu
