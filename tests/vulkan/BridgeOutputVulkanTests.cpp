// BridgeOutput on a Vulkan device (lavapipe in CI). Against the stand-in service: textures are
// remade when the application moves between the Vulkan and the CPU device, and a command buffer
// that fails publishes nothing. Against the real service started from the build's bundle: what a
// render pass draws into a frame's texture in this process is what a frame-sharing client in
// another process receives.

#include "kit/testing/BridgeOutputTest.hpp"
#include "platform/gpu/testing/VulkanTestSupport.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/system/testing/ChildProcess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

namespace kestrow {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::closeOutputLine;
using testing::commitAndWait;
using testing::openOutputLine;

class BridgeOutputVulkanTest : public testing::BridgeOutputTest, protected testing::VulkanTestDevice {
protected:
    void SetUp() override
    {
        BridgeOutputTest::SetUp();
        if (HasFatalFailure())
            return;
        setUpVulkan();
    }

    void TearDown() override
    {
        // Sessions hold textures, and so the device: the output and client go first.
        heldPublishes.clear();
        output.reset();
        client.reset();
        faultyDevice.reset();
        tearDownVulkan();
        BridgeOutputTest::TearDown();
    }

    // Draws the pattern for seed into the frame's texture with the pass (of the texture's device)
    // and publishes the frame.
    static gpu::CommandBufferStatus drawAndPublish(BridgeOutput::Frame& frame, gpu::VulkanDevice& device,
        gpu::VulkanPatternPass& pass, uint32_t seed)
    {
        auto texture = std::dynamic_pointer_cast<gpu::VulkanTexture>(frame.texture());
        EXPECT_NE(texture, nullptr) << "not a texture of the Vulkan device";
        auto buffer = device.newVulkanCommandBuffer();
        if (!texture || !buffer)
            return gpu::CommandBufferStatus::error;
        EXPECT_TRUE(pass.encode(*buffer, texture, seed));
        frame.publish(buffer);
        return commitAndWait(*buffer);
    }

    std::shared_ptr<gpu::VulkanDevice> faultyDevice;
};

TEST_F(BridgeOutputVulkanTest, MovingBetweenTheVulkanAndTheCpuDeviceRemakesTheTexture)
{
    answerOpens(true);
    auto onVulkan = waitForFrame(device, 64, 48);
    ASSERT_NE(onVulkan, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<gpu::VulkanTexture>(onVulkan->texture()), nullptr);
    onVulkan.reset();

    auto onCpu = waitForFrame(cpu, 64, 48);
    ASSERT_NE(onCpu, nullptr);
    EXPECT_EQ(onCpu->texture()->device(), cpu);
    onCpu.reset();

    auto back = waitForFrame(device, 64, 48);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->texture()->device(), device);
    back.reset();
    flush();
    EXPECT_THAT(received(),
        ElementsAre(openOutputLine(64, 48), closeOutputLine("OUTPUT-1"), openOutputLine(64, 48),
            closeOutputLine("OUTPUT-2"), openOutputLine(64, 48)));
}

TEST_F(BridgeOutputVulkanTest, ACommandBufferThatFailsPublishesNothingAndGivesTheSessionBack)
{
    faultyDevice = testing::makeFaultyDevice(*device);
    ASSERT_NE(faultyDevice, nullptr);
    auto faultyPass = gpu::VulkanPatternPass::create(faultyDevice);
    ASSERT_TRUE(faultyPass.has_value());
    answerOpens(true);
    auto frame = waitForFrame(faultyDevice, 64, 48);
    ASSERT_NE(frame, nullptr);
    testing::failSubmissions = true;
    auto status = drawAndPublish(*frame, *faultyDevice, **faultyPass, 9);
    testing::failSubmissions = false;
    EXPECT_EQ(status, gpu::CommandBufferStatus::error);
    frame.reset();

    EXPECT_NE(waitForFrame(faultyDevice, 64, 48, 5s), nullptr) << "the session stayed busy";
    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48)));
}

// Two VkDevices on one GPU, as an application has after it recovered from a lost device: an image
// of one is of no use to the other, so each gets a texture of its own, for outputs and inputs
// alike.
TEST_F(BridgeOutputVulkanTest, TwoDevicesOnOneGpuEachGetATextureOfTheirOwn)
{
    testing::VulkanTestDevice second;
    second.setUpVulkan();
    ASSERT_NE(second.device, nullptr);
    ASSERT_EQ(second.device->name(), device->name()) << "not the same GPU";

    answerOpens(true);
    auto onFirst = waitForFrame(device, 64, 48);
    ASSERT_NE(onFirst, nullptr);
    onFirst.reset();
    auto onSecond = waitForFrame(second.device, 64, 48);
    ASSERT_NE(onSecond, nullptr);
    EXPECT_EQ(onSecond->texture()->device(), second.device);
    onSecond.reset();

    auto surface = Surface::create(64, 48);
    ASSERT_TRUE(surface);
    service->onInputSurface([surface = *surface](const std::string&, BridgeServiceProtocol::SurfaceReply& reply) {
        reply(surface);
    });
    std::shared_ptr<gpu::Texture> input;
    ASSERT_TRUE(testing::eventually([&] { return (input = client->inputTexture("source", device)) != nullptr; }));
    EXPECT_EQ(input->device(), device);
    auto onTheSecond = client->inputTexture("source", second.device);
    ASSERT_NE(onTheSecond, nullptr);
    EXPECT_EQ(onTheSecond->device(), second.device);

    // Whatever holds the second device's textures goes before it.
    input.reset();
    onTheSecond.reset();
    output.reset();
    client.reset();
    second.tearDownVulkan();
}

// The real service and a receiver of its own, in the test's private session.
class BridgeOutputThroughTheServiceTest : public BridgeOutputVulkanTest {
protected:
    void SetUp() override
    {
        BridgeOutputVulkanTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The service keeps its running marker under the data directory: a private one too.
        m_previousDataHome = ::getenv("XDG_DATA_HOME") ? std::optional<std::string>(::getenv("XDG_DATA_HOME")) : std::nullopt;
        ::setenv("XDG_DATA_HOME", m_data.path().c_str(), 1);
        // The stand-in's listener gives way to the real service on the same name.
        service->stopListening();
        serviceProcess = testing::ChildProcess::spawn({ std::string(KESTROW_BUNDLE) + "/Contents/Helpers/KestrowService" },
            testing::ChildProcess::ErrorOutput::inherited);
        ASSERT_NE(serviceProcess, nullptr);
    }

    void TearDown() override
    {
        // Everything that holds descriptors goes before the leak check of the base fixture.
        receiver.reset();
        output.reset();
        client.reset();
        serviceProcess.reset();
        BridgeOutputVulkanTest::TearDown();
        if (m_previousDataHome)
            ::setenv("XDG_DATA_HOME", m_previousDataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    std::unique_ptr<testing::ChildProcess> serviceProcess;
    std::unique_ptr<testing::ChildProcess> receiver;

private:
    testing::TemporaryDirectory m_data;
    std::optional<std::string> m_previousDataHome;
};

TEST_F(BridgeOutputThroughTheServiceTest, WhatARenderPassDrawsIntoAFrameIsWhatAnotherProcessReceives)
{
    constexpr uint32_t seed = 23;
    // An odd size, so that rows and height are padded in the service's surface.
    constexpr int64_t width = 333, height = 201;
    receiver = testing::ChildProcess::spawn({ KESTROW_OUTPUT_RECEIVER, outputName, std::to_string(seed), "30" });
    ASSERT_NE(receiver, nullptr);

    // The output opens once the service listens, and hands out a frame once the receiver is there.
    auto frame = waitForFrame(device, width, height, 30s);
    ASSERT_NE(frame, nullptr) << "no frame from the service";
    EXPECT_EQ(frame->texture()->width(), uint32_t(width));
    ASSERT_EQ(drawAndPublish(*frame, *device, *patternPass, seed), gpu::CommandBufferStatus::completed);
    frame.reset();

    EXPECT_EQ(receiver->readLine(30s), "attached");
    EXPECT_EQ(receiver->readLine(30s), "ok") << "the receiver saw other pixels";
    auto status = receiver->waitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

} // namespace
} // namespace kestrow
