/*
 * Brings up a Vulkan instance and a logical device with a single graphics queue, without any
 * window, and wraps them as a VulkanDevice on request. create() runs createInstance() and then
 * createDevice(), which needs the instance. Each step stores its handles in members as it
 * succeeds, so the destructor can take down an object that was only half built. When validation is
 * on, error messages reach the log through a callback that holds a plain pointer to it.
 */
#include "platform/gpu/HeadlessVulkan.hpp"

#include "platform/gpu/VulkanError.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace kestrow::gpu {

namespace {

constexpr const char* validationLayer = "VK_LAYER_KHRONOS_validation";

// Asks for the count, then for the entries. Any result but VK_SUCCESS counts as not installed,
// also VK_INCOMPLETE when the list grew between the two calls, so the caller goes on without
// validation.
bool layerInstalled(const char* name)
{
    uint32_t count = 0;
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS)
        return false;
    std::vector<VkLayerProperties> layers(count);
    if (vkEnumerateInstanceLayerProperties(&count, layers.data()) != VK_SUCCESS)
        return false;
    return std::ranges::any_of(layers, [&](const auto& layer) { return std::strcmp(layer.layerName, name) == 0; });
}

// userData is the log as createInstance() passed it, not owned here. The log is a member of
// HeadlessVulkan, so it outlives the destructor's body, in which the last messages can arrive.
VKAPI_ATTR VkBool32 VKAPI_CALL onValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
    VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* data, void* userData)
{
    if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) && data && data->pMessage)
        static_cast<VulkanValidationLog*>(userData)->record(data->pMessage);
    // VK_FALSE lets the Vulkan call that caused the message carry on.
    return VK_FALSE;
}

// The index of the first family that can draw, or nothing when the GPU has none, which rules it
// out in createDevice().
std::optional<uint32_t> graphicsQueueFamily(VkPhysicalDevice physicalDevice)
{
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &count, families.data());
    for (uint32_t i = 0; i < count; ++i) {
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)
            return i;
    }
    return std::nullopt;
}

} // namespace

HeadlessVulkan::HeadlessVulkan(ConstructionKey) { }

// Children go before their parent: device and messenger first, the instance last. Each handle is
// tested because create() may have stopped before it was made.
HeadlessVulkan::~HeadlessVulkan()
{
    if (m_device)
        vkDestroyDevice(m_device, nullptr);
    if (m_messenger) {
        // An extension's function, so it is looked up through the instance, which must still exist
        // here.
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(m_instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy)
            destroy(m_instance, m_messenger, nullptr);
    }
    if (m_instance)
        vkDestroyInstance(m_instance, nullptr);
}

// A failed step returns early and drops the only reference, and the destructor then releases
// whatever the steps before it made. The object is held by a shared_ptr from the start, which
// makeDevice() needs for shared_from_this().
std::expected<std::shared_ptr<HeadlessVulkan>, Error> HeadlessVulkan::create(Validation validation)
{
    auto vulkan = std::make_shared<HeadlessVulkan>(ConstructionKey {});
    if (auto created = vulkan->createInstance(validation); !created)
        return std::unexpected(created.error());
    if (auto created = vulkan->createDevice(); !created)
        return std::unexpected(created.error());
    return vulkan;
}

std::expected<void, Error> HeadlessVulkan::createInstance(Validation validation)
{
    // A missing layer is no error: the instance is then made without layer, extension, messenger
    // or log.
    bool validate = validation == Validation::whenAvailable && layerInstalled(validationLayer);
    // Made before messengerInfo, which takes its address.
    if (validate)
        m_validationLog = std::make_shared<VulkanValidationLog>();

    VkApplicationInfo application {
        .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
        .pApplicationName = "Kestrow",
        .apiVersion = VK_API_VERSION_1_1,
    };
    // Chained into the instance as well, so that its own creation and destruction are checked.
    VkDebugUtilsMessengerCreateInfoEXT messengerInfo {
        .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT,
        .messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
        .messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT
            | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT,
        .pfnUserCallback = onValidationMessage,
        .pUserData = m_validationLog.get(),
    };
    const char* layers[] = { validationLayer };
    const char* extensions[] = { VK_EXT_DEBUG_UTILS_EXTENSION_NAME };
    // Without validation both counts are 0, so the two name arrays are not read.
    VkInstanceCreateInfo instanceInfo {
        .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
        .pNext = validate ? &messengerInfo : nullptr,
        .pApplicationInfo = &application,
        .enabledLayerCount = validate ? 1u : 0u,
        .ppEnabledLayerNames = layers,
        .enabledExtensionCount = validate ? 1u : 0u,
        .ppEnabledExtensionNames = extensions,
    };
    if (auto result = vkCreateInstance(&instanceInfo, nullptr, &m_instance); result != VK_SUCCESS) {
        // Set back to null because the destructor destroys any handle that is not null.
        m_instance = VK_NULL_HANDLE;
        return vulkanFailure("vkCreateInstance", result);
    }
    if (validate) {
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(m_instance, "vkCreateDebugUtilsMessengerEXT"));
        // There is no VkResult to report for a failed lookup, so the error carries an errno value
        // instead.
        if (!create)
            return std::unexpected(Error::withCode("vkCreateDebugUtilsMessengerEXT", ENOTSUP));
        if (auto result = create(m_instance, &messengerInfo, nullptr, &m_messenger); result != VK_SUCCESS) {
            m_messenger = VK_NULL_HANDLE;
            return vulkanFailure("vkCreateDebugUtilsMessengerEXT", result);
        }
    }
    return {};
}

std::expected<void, Error> HeadlessVulkan::createDevice()
{
    uint32_t count = 0;
    if (auto result = vkEnumeratePhysicalDevices(m_instance, &count, nullptr); result != VK_SUCCESS)
        return vulkanFailure("vkEnumeratePhysicalDevices", result);
    std::vector<VkPhysicalDevice> physicalDevices(count);
    // Unlike in layerInstalled(), a VK_INCOMPLETE here is a failure and ends create().
    if (auto result = vkEnumeratePhysicalDevices(m_instance, &count, physicalDevices.data()); result != VK_SUCCESS)
        return vulkanFailure("vkEnumeratePhysicalDevices", result);

    // The first GPU that can make textures over surfaces; failing that, the first usable one.
    std::optional<uint32_t> family;
    std::vector<const char*> extensions;
    for (auto candidate : physicalDevices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(candidate, &properties);
        auto candidateFamily = graphicsQueueFamily(candidate);
        // Skipped before it can become the fallback: a GPU below Vulkan 1.1, the version the
        // instance asks for, or one without a graphics queue.
        if (properties.apiVersion < VK_API_VERSION_1_1 || !candidateFamily)
            continue;
        auto candidateExtensions = VulkanDevice::extensionsToEnable(candidate);
        bool importsHostMemory = std::ranges::any_of(candidateExtensions,
            [](const char* name) { return std::strcmp(name, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME) == 0; });
        // With GPU A usable but unable to import host memory and GPU B able to, A is taken first,
        // B replaces it and the search stops. Were B unable as well, A would stay.
        if (!m_physicalDevice || importsHostMemory) {
            m_physicalDevice = candidate;
            family = candidateFamily;
            extensions = std::move(candidateExtensions);
        }
        if (importsHostMemory)
            break;
    }
    // Reached with no GPU at all as well as with none that qualifies. Past this point family has a
    // value, since it is set together with m_physicalDevice.
    if (!m_physicalDevice)
        return std::unexpected(Error::withCode("vkEnumeratePhysicalDevices", ENODEV));

    float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo {
        .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
        .queueFamilyIndex = *family,
        .queueCount = 1,
        .pQueuePriorities = &priority,
    };
    VkDeviceCreateInfo deviceInfo {
        .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
        .queueCreateInfoCount = 1,
        .pQueueCreateInfos = &queueInfo,
        .enabledExtensionCount = uint32_t(extensions.size()),
        .ppEnabledExtensionNames = extensions.data(),
    };
    if (auto result = vkCreateDevice(m_physicalDevice, &deviceInfo, nullptr, &m_device); result != VK_SUCCESS) {
        m_device = VK_NULL_HANDLE;
        return vulkanFailure("vkCreateDevice", result);
    }
    // Index 0 is the one queue requested above. It belongs to the device and needs no destroying.
    vkGetDeviceQueue(m_device, *family, 0, &m_queue);
    m_queueFamilyIndex = *family;
    m_enabledExtensions.assign(extensions.begin(), extensions.end());
    return {};
}

// Each call wraps the same device and queue. Passing itself as owner lets the wrapper keep this
// object, and with it the handles, alive.
std::expected<std::shared_ptr<VulkanDevice>, Error> HeadlessVulkan::makeDevice()
{
    return VulkanDevice::create(VulkanDevice::Handles {
        .instance = m_instance,
        .physicalDevice = m_physicalDevice,
        .device = m_device,
        .queue = m_queue,
        .queueFamilyIndex = m_queueFamilyIndex,
        .enabledExtensions = m_enabledExtensions,
        .getInstanceProcAddr = vkGetInstanceProcAddr,
        .owner = shared_from_this(),
    });
}

} // namespace kestrow::gpu
