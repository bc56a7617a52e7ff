#pragma once

// Draws the test pattern (platform/surface/TestPattern.hpp) into a texture with a real render
// pass: a colour attachment over the texture's image, a pipeline, one full-target triangle whose
// fragment shader computes each pixel. What tools, tests, benchmarks and the demo use as "the
// application's drawing" on a Vulkan device.
//
// Made once per device; the render pass and pipeline are shared by every draw. encode() records
// into a command buffer of the same device and keeps the pass, the texture and the framebuffer it
// made alive until that buffer has finished. The attachment starts and ends in the texture's
// GENERAL layout. Usable from any thread; one command buffer is recorded by one thread at a time.

#include "platform/system/Error.hpp"
#include "platform/gpu/VulkanHandle.hpp"

#include <vulkan/vulkan.h>

#include <expected>
#include <memory>

namespace kestrow::gpu {

class VulkanCommandBuffer;
class VulkanDevice;
class VulkanTexture;

class VulkanPatternPass : public std::enable_shared_from_this<VulkanPatternPass> {
    struct ConstructionKey { };

public:
    static std::expected<std::shared_ptr<VulkanPatternPass>, Error> create(std::shared_ptr<VulkanDevice> device);

    struct Objects {
        VulkanHandle<VkRenderPass> renderPass;
        VulkanHandle<VkPipelineLayout> layout;
        VulkanHandle<VkPipeline> pipeline;
    };
    VulkanPatternPass(ConstructionKey, std::shared_ptr<VulkanDevice> device, Objects objects);

    // Records pattern frame `frame` over the whole texture. False (nothing recorded) for a
    // texture of another device or one that is not a render target, or a buffer already
    // committed.
    bool encode(VulkanCommandBuffer& commandBuffer, const std::shared_ptr<VulkanTexture>& texture, uint64_t frame);

private:
    std::shared_ptr<VulkanDevice> m_device;
    Objects m_objects;
};

} // namespace kestrow::gpu
