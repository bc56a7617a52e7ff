/*
 * Checks when, where and in what order the completed handlers of Vulkan command buffers run, and
 * what a buffer keeps alive until then. Handlers run on a completion thread after the GPU has
 * finished, so the tests wait, through commitAndWait, a promise or polling, before they judge what
 * happened. Drawings go into the fixture's texture, and the memory of its surface is compared with
 * the pattern of the seed that was drawn. The failure cases use a second device whose faults are
 * switched by process-wide flags, which the fixture clears after each test.
 */
#include "platform/gpu/testing/VulkanTestSupport.hpp"

#include "platform/surface/Surface.hpp"
#include "platform/surface/TestPattern.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kestrow::gpu {
namespace {

using kestrow::testing::commitAndWait;
using kestrow::testing::outputDescriptor;

using kestrow::testing::failSubmissions;
using kestrow::testing::loseDeviceOnWait;

// Gives each test a 32x32 output texture to draw into, made after the base has made the device and
// dropped before the device goes.
class VulkanCommandBufferTest : public kestrow::testing::VulkanTest {
protected:
    void SetUp() override
    {
        VulkanTest::SetUp();
        // A skip or fatal failure inside the base's SetUp returns only from that function, so it
        // has to be asked for here; going on would use a device that was never made.
        if (IsSkipped() || HasFatalFailure())
            return;
        auto surface = Surface::create(32, 32);
        ASSERT_TRUE(surface.has_value());
        texture = device->newVulkanTexture(outputDescriptor(32, 32), *surface);
        ASSERT_NE(texture, nullptr);
    }

    // The base's TearDown calls this before it drops the device. Clearing the flags here, and not
    // at the end of a test, also covers a test that a failed ASSERT ended early; a flag left set
    // would carry over into later tests.
    void releaseVulkanObjects() override
    {
        texture.reset();
        failingDevice.reset();
        failSubmissions = false;
        loseDeviceOnWait = false;
    }

    std::shared_ptr<VulkanDevice> makeFailingDevice() { return kestrow::testing::makeFaultyDevice(*device); }

    std::shared_ptr<VulkanTexture> texture;
    // Works over the same Vulkan handles as device, so it must not outlive them.
    std::shared_ptr<VulkanDevice> failingDevice;
};

TEST_F(VulkanCommandBufferTest, HandlersRunOnceInOrderOnTheCompletionThreadAfterTheGpuFinished)
{
    auto buffer = device->newVulkanCommandBuffer();
    ASSERT_TRUE(patternPass->encode(*buffer, texture, 3));
    std::string trace;
    std::vector<std::thread::id> threads;
    std::vector<bool> drawn;
    for (char name : std::string("ab")) {
        ASSERT_TRUE(buffer->addCompletedHandler([&, name](CommandBuffer& finished) {
            trace += name;
            threads.push_back(std::this_thread::get_id());
            // Looks at the pixels from within the handler, since a check after the wait could not
            // show that they were there this early. firstMismatch gives an empty optional when the
            // whole pattern of seed 3 is present.
            drawn.push_back(finished.status() == CommandBufferStatus::completed
                && !TestPattern::firstMismatch(*texture->surface(), 3));
        }));
    }
    EXPECT_EQ(buffer->status(), CommandBufferStatus::notEnqueued);
    // Returns once the handlers have run, which is why trace, threads and drawn can be read below
    // without a lock.
    auto status = commitAndWait(*buffer);
    // A second commit must not run the handlers again; the trace stays "ab".
    buffer->commit();

    EXPECT_EQ(status, CommandBufferStatus::completed);
    EXPECT_EQ(buffer->status(), CommandBufferStatus::completed);
    EXPECT_EQ(trace, "ab");
    EXPECT_EQ(drawn, (std::vector { true, true })) << "the pixels are there when the handlers run";
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_EQ(buffer->device(), device);
}

TEST_F(VulkanCommandBufferTest, BuffersCompleteInCommitOrder)
{
    std::vector<std::shared_ptr<VulkanCommandBuffer>> buffers;
    for (int i = 0; i < 3; ++i)
        buffers.push_back(device->newVulkanCommandBuffer());
    std::mutex mutex;
    std::vector<int> order;
    // Encodes, and commits below, in the reverse of creation order, so the expected 2, 1, 0 cannot
    // come from the order in which the buffers were made. The index is also the seed: buffer 0
    // goes last, and its pattern is the one that must remain.
    for (int i = 2; i >= 0; --i) {
        patternPass->encode(*buffers[i], texture, uint32_t(i));
        buffers[i]->addCompletedHandler([&, i](CommandBuffer&) {
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    }
    for (int i = 2; i > 0; --i)
        buffers[i]->commit();
    // Only the last buffer is waited for. If completion follows commit order, the handlers of the
    // other two have run by then and order holds all three entries.
    ASSERT_EQ(commitAndWait(*buffers[0]), CommandBufferStatus::completed);
    EXPECT_EQ(order, (std::vector { 2, 1, 0 }));
    EXPECT_EQ(TestPattern::firstMismatch(*texture->surface(), 0), std::nullopt)
        << "the last committed drawing is the one that stays";
}

// Points at one of the global fault flags, so that a single test body covers each way to fail.
struct Failure : kestrow::testing::NamedCase {
    std::atomic<bool>* flag;
};

class VulkanCommandBufferFailureTest : public VulkanCommandBufferTest, public ::testing::WithParamInterface<Failure> { };

TEST_P(VulkanCommandBufferFailureTest, EndsInErrorRunsEachHandlerOnceAndReleasesWhatItHeld)
{
    failingDevice = makeFailingDevice();
    ASSERT_NE(failingDevice, nullptr);
    auto surface = Surface::create(16, 16);
    auto target = failingDevice->newVulkanTexture(outputDescriptor(16, 16), *surface);
    ASSERT_NE(target, nullptr);
    auto buffer = failingDevice->newVulkanCommandBuffer();
    // The texture belongs to device and the buffer to failingDevice. The refusal must leave the
    // buffer usable, as the test goes on to add to it and commit it.
    ASSERT_TRUE(patternPass->encode(*buffer, texture, 1) == false) << "a texture of another device is refused";
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> heldAlive = held;
    // Moved in, so the buffer is the only owner, and heldAlive shows below whether the error path
    // let go of it.
    ASSERT_TRUE(buffer->retain(std::move(held)));
    std::atomic<int> runs = 0;
    // The fault is switched on only after this, so that the device, texture and buffer are made
    // normally and the failure falls on the commit.
    buffer->addCompletedHandler([&](CommandBuffer&) { ++runs; });

    *GetParam().flag = true;
    EXPECT_EQ(commitAndWait(*buffer), CommandBufferStatus::error);
    EXPECT_EQ(buffer->status(), CommandBufferStatus::error);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(heldAlive.expired());
}

// One case fails before the GPU gets any work, the other after a submission that went through;
// both must end the same way.
INSTANTIATE_TEST_SUITE_P(Failures, VulkanCommandBufferFailureTest,
    ::testing::Values(Failure { "SubmitFails", &failSubmissions }, Failure { "DeviceLostWhileWaiting", &loseDeviceOnWait }),
    kestrow::testing::caseName);

TEST_F(VulkanCommandBufferTest, WorkAndHandlersAddedAfterCommitAreRefused)
{
    auto buffer = device->newVulkanCommandBuffer();
    // Nothing was encoded; an empty buffer still completes.
    ASSERT_EQ(commitAndWait(*buffer), CommandBufferStatus::completed);
    EXPECT_FALSE(buffer->addCompletedHandler([](CommandBuffer&) { }));
    EXPECT_FALSE(buffer->useTexture(texture));
    EXPECT_FALSE(patternPass->encode(*buffer, texture, 1));
}

TEST_F(VulkanCommandBufferTest, ACommittedBufferFinishesAfterTheCallerDroppedItTheTextureAndTheDevice)
{
    auto buffer = device->newVulkanCommandBuffer();
    ASSERT_TRUE(patternPass->encode(*buffer, texture, 4));
    std::promise<CommandBufferStatus> seen;
    buffer->addCompletedHandler([&](CommandBuffer& finished) { seen.set_value(finished.status()); });
    // Keeps the memory readable after the texture is gone, for the comparison at the end.
    auto surface = texture->surface();
    buffer->commit();
    buffer.reset();
    texture.reset();
    device.reset();
    patternPass.reset();
    // Blocks until the handler has set the value. It also keeps this frame, which the handler
    // refers to, alive until then.
    EXPECT_EQ(seen.get_future().get(), CommandBufferStatus::completed);
    EXPECT_EQ(TestPattern::firstMismatch(*surface, 4), std::nullopt);
}

TEST_F(VulkanCommandBufferTest, TheLastReferencesToDeviceBufferAndTextureMayGoInACompletedHandler)
{
    auto buffer = device->newVulkanCommandBuffer();
    ASSERT_TRUE(patternPass->encode(*buffer, texture, 4));
    std::weak_ptr<VulkanDevice> deviceAlive = device;
    std::weak_ptr<VulkanCommandBuffer> bufferAlive = buffer;
    // Once the handler has run and gone, the completion thread destroys the device that owns it.
    buffer->addCompletedHandler(
        [buffer, device = device, texture = texture, pass = patternPass](CommandBuffer&) mutable { });
    buffer->commit();
    buffer.reset();
    device.reset();
    texture.reset();
    patternPass.reset();
    // The handler's copies are released on the completion thread some time after commit() has
    // returned, so their end has to be polled for. The handler holds the buffer that holds it, so
    // neither pointer expires until the handler is dropped.
    while (!deviceAlive.expired() || !bufferAlive.expired())
        std::this_thread::yield();
}

} // namespace
} // namespace kestrow::gpu
