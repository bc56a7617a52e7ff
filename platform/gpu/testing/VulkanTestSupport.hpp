#pragma once

// Helpers for tests that run on a Vulkan device: a headless device whose validation layer (when
// installed) must stay silent, the fixture built on it, and small helpers to draw, copy and wait.
// Never linked into a shipped program.

#include "platform/gpu/HeadlessVulkan.hpp"
#include "platform/gpu/VulkanCommandBuffer.hpp"
#include "platform/gpu/VulkanDevice.hpp"
#include "platform/gpu/VulkanPatternPass.hpp"
#include "platform/gpu/VulkanTexture.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace kestrow::testing {

// The headless device of one test, with the pattern pass, for fixtures to derive from next to their
// own base. setUpVulkan skips the running test (with the reason) when the machine has no Vulkan
// device that can import host memory, and fails it when the device or pass cannot be made; the
// fixture's SetUp checks IsSkipped() and HasFatalFailure() after it. tearDownVulkan, once the
// fixture has dropped its own Vulkan objects, drops the device and fails the test unless its
// teardown finished or when the validation layer reported any error, teardown included.
struct VulkanTestDevice {
    void setUpVulkan();
    void tearDownVulkan();

    std::shared_ptr<gpu::HeadlessVulkan> vulkan;
    std::shared_ptr<gpu::VulkanDevice> device;
    std::shared_ptr<gpu::VulkanPatternPass> patternPass;
    std::shared_ptr<gpu::VulkanValidationLog> validationLog;
};

// The fixture of the device's own tests: TearDown drops everything the test left in the fixture's
// members, then tears the device down as above.
class VulkanTest : public FdLeakCheckedTest, protected VulkanTestDevice {
protected:
    void SetUp() override;
    void TearDown() override;

    // Called by TearDown before the device goes; a fixture drops its own Vulkan objects here.
    virtual void releaseVulkanObjects() { }
};

// Drops this reference to the Vulkan objects and waits (up to 10 s) until their teardown has
// finished: the completion thread may hold the last reference for a moment after the last handler
// ran, and then tears Vulkan down itself. The log, when given, is kept until then (see
// HeadlessVulkan). False when something still holds them.
bool releaseAndWaitForTeardown(std::shared_ptr<gpu::HeadlessVulkan>& vulkan,
    const std::shared_ptr<gpu::VulkanValidationLog>& validationLog);

// Faults shown, while set, by devices made with makeFaultyDevice(): queue submissions fail, or
// fence waits report a lost device (after the real wait, so that nothing is freed while the GPU
// still works on it). Tests that set them clear them again.
extern std::atomic<bool> failSubmissions;
extern std::atomic<bool> loseDeviceOnWait;

// A second device over the same handles whose entry points pass through a layer of our own that
// shows the faults above, handed in the way an application hands in its loader. Null (and the
// test failed) when it cannot be made.
std::shared_ptr<gpu::VulkanDevice> makeFaultyDevice(const gpu::VulkanDevice& device);

// shaderRead for inputs, shaderRead | shaderWrite | renderTarget (7) for outputs.
gpu::TextureDescriptor inputDescriptor(uint32_t width, uint32_t height);
gpu::TextureDescriptor outputDescriptor(uint32_t width, uint32_t height);

// Commits the buffer and waits for its completed handlers; gives the status they saw.
gpu::CommandBufferStatus commitAndWait(gpu::CommandBuffer& buffer);

// Records a copy of every pixel of source into destination (same size, same device).
bool encodeCopy(gpu::VulkanCommandBuffer& buffer, const std::shared_ptr<gpu::VulkanTexture>& source,
    const std::shared_ptr<gpu::VulkanTexture>& destination);

} // namespace kestrow::testing
