#include "platform/gpu/testing/VulkanTestSupport.hpp"

#include "platform/surface/Surface.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <future>
#include <thread>

namespace kestrow::gpu {

void PrintTo(const PatternMismatch& mismatch, std::ostream* out)
{
    *out << "first wrong pixel at (" << mismatch.x << ", " << mismatch.y << ")";
}

} // namespace kestrow::gpu

namespace kestrow::testing {

void VulkanTest::SetUp()
{
    FdLeakCheckedTest::SetUp();
    auto created = gpu::HeadlessVulkan::create(gpu::HeadlessVulkan::Validation::whenAvailable);
    if (!created)
        GTEST_SKIP() << "no Vulkan device: " << created.error().message();
    vulkan = *created;
    auto made = vulkan->makeDevice();
    ASSERT_TRUE(made.has_value()) << made.error().message();
    device = *made;
    if (!device->canImportHostMemory())
        GTEST_SKIP() << device->name() << " cannot import host memory";
    auto pass = gpu::VulkanPatternPass::create(device);
    ASSERT_TRUE(pass.has_value()) << pass.error().message();
    patternPass = *pass;
    m_validationLog = vulkan->validationLog();
}

void VulkanTest::TearDown()
{
    releaseVulkanObjects();
    patternPass.reset();
    device.reset();
    // The completion thread may hold the last reference for a moment after the last handler
    // ran, and then tears Vulkan down itself. The log is released only once that teardown has
    // finished (the instance destroyed, the driver unloaded), so wait for it to be ours alone.
    std::weak_ptr<gpu::HeadlessVulkan> alive = vulkan;
    vulkan.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto tornDown = [&] { return alive.expired() && (!m_validationLog || m_validationLog.use_count() == 1); };
    while (!tornDown() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(tornDown()) << "the Vulkan device outlived everything the test held";
    if (m_validationLog) {
        EXPECT_THAT(m_validationLog->errors(), ::testing::IsEmpty()) << "the validation layer reported errors";
    }
    m_validationLog.reset();
    FdLeakCheckedTest::TearDown();
}

std::optional<gpu::PatternMismatch> patternMismatch(Surface& surface, uint32_t seed)
{
    auto bytes = surface.map();
    if (!bytes)
        return gpu::PatternMismatch {};
    return gpu::findTestPatternMismatch(*bytes, surface.bytesPerRow(), surface.width(), surface.height(), seed);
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

gpu::CommandBufferStatus commitAndWait(gpu::CommandBuffer& buffer)
{
    auto seen = std::make_shared<std::promise<gpu::CommandBufferStatus>>();
    auto status = seen->get_future();
    EXPECT_TRUE(buffer.addCompletedHandler([seen](gpu::CommandBuffer& finished) { seen->set_value(finished.status()); }));
    buffer.commit();
    return status.get();
}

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
