// The other process of the cross-process Vulkan tests. It finds the surface's memfd as
// descriptor 3 (inherited) and its geometry on the command line, as a receiver gets both over a
// connection, and then either
//   draw  WIDTH HEIGHT BYTES_PER_ROW SEED   draws the test pattern into it with a render pass, or
//   check WIDTH HEIGHT BYTES_PER_ROW SEED   reads it through an input texture (a GPU copy into a
//                                          surface of its own) and compares with the pattern.
// Exit status: 0 done (and the pattern matched), 1 failure, 2 the pattern did not match,
// 3 the validation layer reported errors, 77 no Vulkan device.

#include "platform/gpu/HeadlessVulkan.hpp"
#include "platform/gpu/VulkanCommandBuffer.hpp"
#include "platform/gpu/VulkanPatternPass.hpp"
#include "platform/gpu/VulkanTexture.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/surface/TestPattern.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

using namespace kestrow;
using namespace kestrow::gpu;

namespace {

constexpr int inheritedSurfaceFd = 3;

TextureDescriptor descriptorFor(const Surface& surface, TextureUsage usage)
{
    auto descriptor = TextureDescriptor::texture2DDescriptor(PixelFormat::bgra8Unorm, surface.width(), surface.height(),
        Mipmapped::no);
    descriptor.usage = usage;
    return descriptor;
}

CommandBufferStatus commitAndWait(CommandBuffer& buffer)
{
    auto done = std::make_shared<std::promise<CommandBufferStatus>>();
    auto status = done->get_future();
    buffer.addCompletedHandler([done](CommandBuffer& finished) { done->set_value(finished.status()); });
    buffer.commit();
    return status.get();
}

void copy(VulkanCommandBuffer& buffer, const VulkanTexture& source, const VulkanTexture& destination)
{
    VkImageCopy region {};
    region.srcSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
    region.dstSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
    region.extent = { source.width(), source.height(), 1 };
    vkCmdCopyImage(buffer.commandBuffer(), source.image(), VulkanTexture::layout, destination.image(),
        VulkanTexture::layout, 1, &region);
}

int run(const std::string& mode, std::shared_ptr<Surface> surface, uint32_t seed)
{
    auto vulkan = HeadlessVulkan::create(HeadlessVulkan::Validation::whenAvailable);
    if (!vulkan) {
        std::fprintf(stderr, "no Vulkan: %s\n", vulkan.error().message().c_str());
        return 77;
    }
    auto log = (*vulkan)->validationLog();
    int result = 1;
    {
        auto device = (*vulkan)->makeDevice();
        auto pass = device ? VulkanPatternPass::create(*device) : std::unexpected(device.error());
        if (!pass) {
            std::fprintf(stderr, "no device: %s\n", pass.error().message().c_str());
            return 1;
        }
        auto buffer = (*device)->newVulkanCommandBuffer();
        if (mode == "draw") {
            auto texture = (*device)->newVulkanTexture(descriptorFor(*surface, TextureUsage::renderTarget), surface);
            if (texture && (*pass)->encode(*buffer, texture, seed) && commitAndWait(*buffer) == CommandBufferStatus::completed)
                result = 0;
        } else {
            auto own = Surface::create(surface->width(), surface->height());
            auto input = (*device)->newVulkanTexture(descriptorFor(*surface, TextureUsage::shaderRead), surface);
            auto output = own ? (*device)->newVulkanTexture(descriptorFor(**own, TextureUsage::renderTarget), *own)
                              : nullptr;
            if (input && output && buffer->useTexture(input) && buffer->useTexture(output)) {
                copy(*buffer, *input, *output);
                if (commitAndWait(*buffer) == CommandBufferStatus::completed) {
                    result = TestPattern::matches(**own, seed) ? 0 : 2;
                }
            }
        }
    }
    // The completion thread may drop the last reference and tear Vulkan down itself; the
    // process must not exit under it.
    // The log is released only after the teardown has finished.
    std::weak_ptr<HeadlessVulkan> alive = *vulkan;
    vulkan->reset();
    while (!alive.expired() || (log && log.use_count() > 1))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (log && !log->errors().empty()) {
        for (const auto& error : log->errors())
            std::fprintf(stderr, "validation: %s\n", error.c_str());
        return 3;
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s draw|check WIDTH HEIGHT BYTES_PER_ROW SEED\n", argv[0]);
        return 1;
    }
    std::string mode = argv[1];
    SurfaceGeometry geometry {
        .width = uint32_t(std::strtoul(argv[2], nullptr, 10)),
        .height = uint32_t(std::strtoul(argv[3], nullptr, 10)),
        .pixelFormat = Surface::pixelFormatBGRA,
        .bytesPerElement = 4,
        .planeCount = 0,
        .bytesPerRow = uint32_t(std::strtoul(argv[4], nullptr, 10)),
    };
    auto seed = uint32_t(std::strtoul(argv[5], nullptr, 10));
    auto surface = Surface::adopt(OwnedFd(inheritedSurfaceFd), geometry);
    if (!surface || (mode != "draw" && mode != "check")) {
        std::fprintf(stderr, "bad surface or mode\n");
        return 1;
    }
    return run(mode, *surface, seed);
}
