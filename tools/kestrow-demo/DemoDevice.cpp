/*
 * Draws test patterns and copies textures out on a Vulkan or a CPU device, chosen once in open().
 * From then on, whether m_pass or m_vulkanDevice is set selects the branch, and textures are
 * downcast to that device's type, so one of the other kind gives null. encodePattern leaves
 * committing to its caller, while snapshot commits its own buffer and blocks until it has
 * finished. Snapshots of one size share a cached target, so a later one overwrites the surface
 * that an earlier one returned.
 */
#include "DemoDevice.hpp"

#include "platform/gpu/CpuCommandBuffer.hpp"
#include "platform/gpu/CpuDevice.hpp"
#include "platform/gpu/CpuTexture.hpp"
#include "platform/gpu/HeadlessVulkan.hpp"
#include "platform/gpu/VulkanCommandBuffer.hpp"
#include "platform/gpu/VulkanDevice.hpp"
#include "platform/gpu/VulkanPatternPass.hpp"
#include "platform/gpu/VulkanTexture.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/surface/SurfaceCopy.hpp"
#include "platform/surface/TestPattern.hpp"

#include <chrono>
#include <future>
#include <thread>

using namespace kestrow;
using namespace kestrow::gpu;

namespace {

TextureDescriptor descriptorFor(uint32_t width, uint32_t height, TextureUsage usage)
{
    auto descriptor = TextureDescriptor::texture2DDescriptor(PixelFormat::bgra8Unorm, width, height, Mipmapped::no);
    descriptor.usage = usage;
    return descriptor;
}

// Blocks the calling thread until the buffer has finished; true only for the status completed. The
// promise is shared because the handler's copy must keep it alive for as long as the handler may
// run.
bool commitAndWait(CommandBuffer& buffer)
{
    auto done = std::make_shared<std::promise<CommandBufferStatus>>();
    auto status = done->get_future();
    // The handler goes in before commit, so that a quick completion is not missed. If it is
    // refused, nothing would fulfil the promise, so the buffer is not committed.
    if (!buffer.addCompletedHandler([done](CommandBuffer& finished) { done->set_value(finished.status()); }))
        return false;
    buffer.commit();
    return status.get() == CommandBufferStatus::completed;
}

} // namespace

std::expected<std::unique_ptr<DemoDevice>, std::string> DemoDevice::open(Kind kind)
{
    std::unique_ptr<DemoDevice> demo(new DemoDevice);
    std::string vulkanProblem;
    if (kind != Kind::cpu) {
        // Validation stays off: the demo shows speed, and the tests run it elsewhere.
        auto vulkan = HeadlessVulkan::create(HeadlessVulkan::Validation::off);
        // Each step runs only if the one before it succeeded and otherwise passes its error on, so
        // pass.error() below is the first failure of the three.
        auto device = vulkan ? (*vulkan)->makeDevice() : std::unexpected(vulkan.error());
        auto pass = device ? VulkanPatternPass::create(*device) : std::unexpected(device.error());
        if (pass) {
            // The members are set only once all three steps have succeeded, so a fallback to the
            // CPU starts with no Vulkan member set, which the other methods rely on to choose
            // their branch.
            demo->m_vulkan = std::move(*vulkan);
            demo->m_vulkanDevice = std::move(*device);
            demo->m_pass = std::move(*pass);
            demo->m_device = demo->m_vulkanDevice;
            demo->m_description = "Vulkan (" + demo->m_vulkanDevice->name() + ")";
            return demo;
        }
        vulkanProblem = pass.error().message();
        if (kind == Kind::vulkan)
            return std::unexpected("no usable Vulkan device: " + vulkanProblem);
    }
    demo->m_cpuDevice = CpuDevice::create();
    demo->m_device = demo->m_cpuDevice;
    // The problem text stays empty when Vulkan was not tried, so a CPU that was asked for is
    // described without a reason.
    demo->m_description = vulkanProblem.empty() ? "CPU" : "CPU (no usable Vulkan device: " + vulkanProblem + ")";
    return demo;
}

DemoDevice::~DemoDevice()
{
    // Users go before what they use: textures and pass, then the device. With Vulkan, m_device and
    // m_vulkanDevice refer to the same object, so both must be reset to let it go.
    m_targets.clear();
    m_pass.reset();
    m_device.reset();
    m_vulkanDevice.reset();
    if (!m_vulkan)
        return;
    // Watches the instance without keeping it alive: it expires once the last owner elsewhere has
    // let go.
    std::weak_ptr<HeadlessVulkan> alive = m_vulkan;
    m_vulkan.reset();
    // Bounded: a caller that kept a texture would otherwise hang the program at exit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!alive.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::shared_ptr<CommandBuffer> DemoDevice::encodePattern(const std::shared_ptr<Texture>& texture, uint64_t frame)
{
    if (m_pass) {
        auto vulkanTexture = std::dynamic_pointer_cast<VulkanTexture>(texture);
        auto buffer = m_vulkanDevice->newVulkanCommandBuffer();
        if (!vulkanTexture || !buffer || !m_pass->encode(*buffer, vulkanTexture, frame))
            return nullptr;
        return buffer;
    }
    auto cpuTexture = std::dynamic_pointer_cast<CpuTexture>(texture);
    auto buffer = m_cpuDevice->newCpuCommandBuffer();
    if (!cpuTexture || !buffer)
        return nullptr;
    // The work runs after this method has returned, so the lambda holds its own reference to the
    // texture and a copy of the frame number.
    buffer->encode([cpuTexture, frame] {
        TestPattern::fill(cpuTexture->bytes(), cpuTexture->bytesPerRow(), cpuTexture->width(), cpuTexture->height(), frame);
    });
    return buffer;
}

// Targets are kept until the destructor, one per width and height, so 640x480 and 480x640 are two
// entries. The returned pointer stays valid when other sizes are added, because a std::map does
// not move its elements. A failure is not stored, so the next call tries again.
const DemoDevice::Target* DemoDevice::target(uint32_t width, uint32_t height)
{
    auto key = std::pair { width, height };
    if (auto found = m_targets.find(key); found != m_targets.end())
        return &found->second;
    auto surface = Surface::create(width, height);
    if (!surface)
        return nullptr;
    auto texture = m_device->newTexture(descriptorFor(width, height, TextureUsage::renderTarget), *surface, 0);
    if (!texture)
        return nullptr;
    return &m_targets.emplace(key, Target { std::move(*surface), std::move(texture) }).first->second;
}

std::shared_ptr<Surface> DemoDevice::snapshot(const std::shared_ptr<Texture>& texture)
{
    const Target* into = target(texture->width(), texture->height());
    if (!into)
        return nullptr;
    if (m_vulkanDevice) {
        auto source = std::dynamic_pointer_cast<VulkanTexture>(texture);
        auto destination = std::dynamic_pointer_cast<VulkanTexture>(into->texture);
        auto buffer = m_vulkanDevice->newVulkanCommandBuffer();
        // Both textures are registered with the buffer before the copy is recorded; if either is
        // refused, the buffer is dropped uncommitted.
        if (!source || !destination || !buffer || !buffer->useTexture(source) || !buffer->useTexture(destination))
            return nullptr;
        // The zeroed offsets start the copy at the corner of both images. It covers mip level 0
        // and one layer over the full size, which the target shares because it was looked up by
        // the source's width and height.
        VkImageCopy region {};
        region.srcSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
        region.dstSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
        region.extent = { source->width(), source->height(), 1 };
        // Through the loader: the device was made with the loader's own entry point.
        vkCmdCopyImage(buffer->commandBuffer(), source->image(), VulkanTexture::layout, destination->image(),
            VulkanTexture::layout, 1, &region);
        return commitAndWait(*buffer) ? into->surface : nullptr;
    }
    auto source = std::dynamic_pointer_cast<CpuTexture>(texture);
    auto destination = std::dynamic_pointer_cast<CpuTexture>(into->texture);
    auto buffer = m_cpuDevice->newCpuCommandBuffer();
    if (!source || !destination || !buffer)
        return nullptr;
    // Carries the copy's own result out of the encoded work, since a completed buffer does not say
    // that copyRows succeeded. It is read only after the wait.
    auto copied = std::make_shared<bool>(false);
    // A row is four bytes per BGRA pixel, so a width of 640 copies 2560 bytes. Each side passes
    // its own stride, as the two may differ.
    buffer->encode([source, destination, copied] {
        *copied = copyRows(source->bytes(), source->bytesPerRow(), destination->bytes(), destination->bytesPerRow(),
            { source->width() * 4, source->height() });
    });
    return commitAndWait(*buffer) && *copied ? into->surface : nullptr;
}
