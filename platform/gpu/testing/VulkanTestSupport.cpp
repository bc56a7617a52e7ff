/*
 * Brings a headless Vulkan device up and down around a test, and offers helpers to describe
 * textures, copy between them and run a command buffer to its end. Teardown drops the objects,
 * waits for the instance to go and only then reads the validation errors. For failure tests,
 * replacement lookup functions hand a device its own versions of two Vulkan calls, steered by two
 * process-wide flags.
 */
#include "platform/gpu/testing/VulkanTestSupport.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace kestrow::testing {

// A skip or a failed ASSERT returns from here with the later members still null. GoogleTest then
// leaves out the test body but still runs TearDown, so tearDownVulkan() has to cope with any of
// them being null.
void VulkanTestDevice::setUpVulkan()
{
    auto created = gpu::HeadlessVulkan::create(gpu::HeadlessVulkan::Validation::whenAvailable);
    if (!created)
        GTEST_SKIP() << "no Vulkan device: " << created.error().message();
    vulkan = *created;
    validationLog = vulkan->validationLog();
    auto made = vulkan->makeDevice();
    ASSERT_TRUE(made.has_value()) << made.error().message();
    device = *made;
    if (!device->canImportHostMemory())
        GTEST_SKIP() << device->name() << " cannot import host memory";
    auto pass = gpu::VulkanPatternPass::create(device);
    ASSERT_TRUE(pass.has_value()) << pass.error().message();
    patternPass = *pass;
}

void VulkanTestDevice::tearDownVulkan()
{
    patternPass.reset();
    device.reset();
    // The errors are read after this wait, so those reported while the device and instance are
    // destroyed count too.
    EXPECT_TRUE(releaseAndWaitForTeardown(vulkan, validationLog))
        << "the Vulkan device outlived everything the test held";
    if (validationLog) {
        EXPECT_THAT(validationLog->errors(), ::testing::IsEmpty()) << "the validation layer reported errors";
    }
    validationLog.reset();
}

void VulkanTest::SetUp()
{
    FdLeakCheckedTest::SetUp();
    setUpVulkan();
}

void VulkanTest::TearDown()
{
    releaseVulkanObjects();
    tearDownVulkan();
    FdLeakCheckedTest::TearDown();
}

bool releaseAndWaitForTeardown(std::shared_ptr<gpu::HeadlessVulkan>& vulkan,
    const std::shared_ptr<gpu::VulkanValidationLog>& validationLog)
{
    // The log is released only once the teardown has finished (the instance destroyed, the
    // driver unloaded), so wait for it to be the caller's alone.
    std::weak_ptr<gpu::HeadlessVulkan> alive = vulkan;
    vulkan.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The weak pointer expires when the last owner lets go, before the destructor has finished, so
    // expiry alone would end the wait too early.
    auto tornDown = [&] { return alive.expired() && (!validationLog || validationLog.use_count() == 1); };
    while (!tornDown() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return tornDown();
}

// Atomic because a test may set them while another thread submits or waits. They keep their value
// between tests, so a test that sets one must clear it.
std::atomic<bool> failSubmissions = false;
std::atomic<bool> loseDeviceOnWait = false;

namespace {

PFN_vkGetDeviceProcAddr realGetDeviceProcAddr = nullptr;
PFN_vkWaitForFences realWaitForFences = nullptr;

// When told to fail, nothing reaches the queue, so the fence is not signalled.
VKAPI_ATTR VkResult VKAPI_CALL failingQueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence)
{
    if (failSubmissions)
        return VK_ERROR_DEVICE_LOST;
    return vkQueueSubmit(queue, count, submits, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL losingWaitForFences(VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all,
    uint64_t timeout)
{
    // The real wait comes first even when a loss is to be reported, so work that ends within the
    // timeout is done before the caller hears of the loss. The flag is read afterwards, so setting
    // it during the wait still counts.
    auto result = realWaitForFences(device, count, fences, all, timeout);
    return loseDeviceOnWait ? VK_ERROR_DEVICE_LOST : result;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL interceptingGetDeviceProcAddr(VkDevice device, const char* name)
{
    if (std::strcmp(name, "vkQueueSubmit") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(failingQueueSubmit);
    if (std::strcmp(name, "vkWaitForFences") == 0) {
        realWaitForFences = reinterpret_cast<PFN_vkWaitForFences>(realGetDeviceProcAddr(device, name));
        return reinterpret_cast<PFN_vkVoidFunction>(losingWaitForFences);
    }
    return realGetDeviceProcAddr(device, name);
}

// The first link of the chain: asking for vkGetDeviceProcAddr saves the real one and returns the
// interceptor, which relies on that saved pointer for its own lookups. Other names pass through
// unchanged.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL interceptingGetInstanceProcAddr(VkInstance instance, const char* name)
{
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        realGetDeviceProcAddr = reinterpret_cast<PFN_vkGetDeviceProcAddr>(vkGetInstanceProcAddr(instance, name));
        return reinterpret_cast<PFN_vkVoidFunction>(interceptingGetDeviceProcAddr);
    }
    return vkGetInstanceProcAddr(instance, name);
}

} // namespace

// Makes a second VulkanDevice from the same handles, with only the loader function replaced; while
// both flags are false, its calls reach the real functions.
std::shared_ptr<gpu::VulkanDevice> makeFaultyDevice(const gpu::VulkanDevice& device)
{
    auto handles = device.handles();
    handles.getInstanceProcAddr = interceptingGetInstanceProcAddr;
    auto created = gpu::VulkanDevice::create(handles);
    EXPECT_TRUE(created.has_value());
    return created ? *created : nullptr;
}

gpu::TextureDescriptor inputDescriptor(uint32_t width, uint32_t height)
{
    auto descriptor = gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::bgra8Unorm, width, height,
        gpu::Mipmapped::no);
    descriptor.usage = gpu::TextureUsage::shaderRead;
    return descriptor;
}

gpu::TextureDescriptor outputDescriptor(uint32_t width, uint32_t height)
{
    auto descriptor = inputDescriptor(width, height);
    descriptor.usage = gpu::TextureUsage::shaderRead | gpu::TextureUsage::shaderWrite | gpu::TextureUsage::renderTarget;
    return descriptor;
}

// The handler is added before the commit so that completion cannot be missed. The wait has no
// timeout and must not run on the thread that calls the handlers.
gpu::CommandBufferStatus commitAndWait(gpu::CommandBuffer& buffer)
{
    auto seen = std::make_shared<std::promise<gpu::CommandBufferStatus>>();
    auto status = seen->get_future();
    EXPECT_TRUE(buffer.addCompletedHandler([seen](gpu::CommandBuffer& finished) { seen->set_value(finished.status()); }));
    buffer.commit();
    return status.get();
}

// The extent is the source's, so the destination must be at least as large and must allow transfer
// writes, as outputDescriptor() asks for.
bool encodeCopy(gpu::VulkanCommandBuffer& buffer, const std::shared_ptr<gpu::VulkanTexture>& source,
    const std::shared_ptr<gpu::VulkanTexture>& destination)
{
    if (!buffer.useTexture(source) || !buffer.useTexture(destination))
        return false;
    VkImageCopy region {
        .srcSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 },
        .srcOffset = { 0, 0, 0 },
        .dstSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 },
        .dstOffset = { 0, 0, 0 },
        .extent = { source->width(), source->height(), 1 },
    };
    // The recording order is not an execution order: earlier writes to either texture finish first.
    VkMemoryBarrier before {
        .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
        .pNext = nullptr,
        .srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT,
        .dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
    };
    vkCmdPipelineBarrier(buffer.commandBuffer(), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
        1, &before, 0, nullptr, 0, nullptr);
    vkCmdCopyImage(buffer.commandBuffer(), source->image(), gpu::VulkanTexture::layout, destination->image(),
        gpu::VulkanTexture::layout, 1, &region);
    return true;
}

} // namespace kestrow::testing
