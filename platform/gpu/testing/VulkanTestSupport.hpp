#pragma once

// Helpers for tests that run on a Vulkan device: a fixture with a headless device whose
// validation layer (when installed) must stay silent, and small helpers to draw, copy and wait.
// Never linked into a shipped program.

#include "platform/gpu/HeadlessVulkan.hpp"
#include "platform/gpu/TestPattern.hpp"
#include "platform/gpu/VulkanCommandBuffer.hpp"
#include "platform/gpu/VulkanDevice.hpp"
#include "platform/gpu/VulkanPatternPass.hpp"
#include "platform/gpu/VulkanTexture.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>

namespace kestrow {
class Surface;
}

namespace kestrow::gpu {

// Found by GoogleTest through the type's namespace.
void PrintTo(const PatternMismatch& mismatch, std::ostream* out);

} // namespace kestrow::gpu

namespace kestrow::testing {

// Skips the test (with the reason) when the machine has no Vulkan device that can import host
// memory. TearDown drops the device and everything the test left in the fixture's members, then
// fails the test on any error the validation layer reported, teardown included.
class VulkanTest : public FdLeakCheckedTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Called by TearDown before the device goes; a fixture drops its own Vulkan objects here.
    virtual void releaseVulkanObjects() { }

    std::shared_ptr<gpu::HeadlessVulkan> vulkan;
    std::shared_ptr<gpu::VulkanDevice> device;
    std::shared_ptr<gpu::VulkanPatternPass> patternPass;

private:
    std::shared_ptr<gpu::VulkanValidationLog> m_validationLog;
};

// shaderRead for inputs, shaderRead | shaderWrite | renderTarget (7) for outputs.
gpu::TextureDescriptor inputDescriptor(uint32_t width, uint32_t height);
gpu::TextureDescriptor outputDescriptor(uint32_t width, uint32_t height);

// Commits the buffer and waits for its completed handlers; gives the status they saw.
gpu::CommandBufferStatus commitAndWait(gpu::CommandBuffer& buffer);

// Records a copy of every pixel of source into destination (same size, same device).
bool encodeCopy(gpu::VulkanCommandBuffer& buffer, const std::shared_ptr<gpu::VulkanTexture>& source,
    const std::shared_ptr<gpu::VulkanTexture>& destination);

// Where the surface's pixels first differ from the test pattern for seed, or none.
std::optional<gpu::PatternMismatch> patternMismatch(Surface& surface, uint32_t seed);

} // namespace kestrow::testing
