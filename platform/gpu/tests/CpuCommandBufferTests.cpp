#include "platform/gpu/CpuCommandBuffer.hpp"
#include "platform/gpu/CpuDevice.hpp"
#include "platform/gpu/CpuTexture.hpp"

#include "platform/surface/Surface.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrow::gpu {
namespace {

class CpuCommandBufferTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    // Adds a last handler that lets the test wait for the buffer's completion.
    std::future<void> completion(CommandBuffer& buffer)
    {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        EXPECT_TRUE(buffer.addCompletedHandler([done](CommandBuffer&) { done->set_value(); }));
        return future;
    }

    std::shared_ptr<CpuDevice> device = CpuDevice::create();
};

TEST_F(CpuCommandBufferTest, StepsRunInOrderOnTheDevicesThreadThenEachHandlerOnceAfterThem)
{
    auto buffer = device->newCpuCommandBuffer();
    std::string trace;
    std::vector<std::thread::id> threads;
    std::vector<CommandBufferStatus> seenStatus;
    for (char step : std::string("123"))
        ASSERT_TRUE(buffer->encode([&, step] {
            trace += step;
            threads.push_back(std::this_thread::get_id());
        }));
    for (char handler : std::string("ab"))
        ASSERT_TRUE(buffer->addCompletedHandler([&, handler](CommandBuffer& finished) {
            trace += handler;
            threads.push_back(std::this_thread::get_id());
            seenStatus.push_back(finished.status());
        }));
    auto done = completion(*buffer);
    EXPECT_EQ(buffer->status(), CommandBufferStatus::notEnqueued);

    buffer->commit();
    buffer->commit();
    done.wait();

    EXPECT_EQ(trace, "123ab");
    ASSERT_EQ(threads.size(), 5u);
    for (auto id : threads) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, threads.front());
    }
    EXPECT_EQ(seenStatus, std::vector(2, CommandBufferStatus::completed));
    EXPECT_EQ(buffer->status(), CommandBufferStatus::completed);
    EXPECT_EQ(buffer->device(), device);
}

TEST_F(CpuCommandBufferTest, AFailingStepEndsTheBufferInErrorAndSkipsTheStepsAfterIt)
{
    auto buffer = device->newCpuCommandBuffer();
    bool laterStepRan = false;
    CommandBufferStatus seen = CommandBufferStatus::notEnqueued;
    buffer->encode([] { throw std::runtime_error("drawing failed"); });
    buffer->encode([&] { laterStepRan = true; });
    buffer->addCompletedHandler([&](CommandBuffer& finished) { seen = finished.status(); });
    auto done = completion(*buffer);
    buffer->commit();
    done.wait();

    EXPECT_FALSE(laterStepRan);
    EXPECT_EQ(seen, CommandBufferStatus::error);
    EXPECT_EQ(buffer->status(), CommandBufferStatus::error);
}

TEST_F(CpuCommandBufferTest, WorkAndHandlersAddedAfterCommitAreRefusedAndNeverRun)
{
    auto buffer = device->newCpuCommandBuffer();
    std::promise<void> release;
    buffer->encode([waitFor = release.get_future().share()] { waitFor.wait(); });
    auto done = completion(*buffer);
    buffer->commit();

    auto lateHandlerState = std::make_shared<int>(0);
    std::weak_ptr<int> lateHandlerAlive = lateHandlerState;
    EXPECT_FALSE(buffer->addCompletedHandler([state = std::move(lateHandlerState)](CommandBuffer&) { ++*state; }));
    EXPECT_TRUE(lateHandlerAlive.expired()) << "a refused handler is released at once";
    bool lateStepRan = false;
    EXPECT_FALSE(buffer->encode([&] { lateStepRan = true; }));

    release.set_value();
    done.wait();
    EXPECT_FALSE(lateStepRan);
    EXPECT_EQ(buffer->status(), CommandBufferStatus::completed);
}

TEST_F(CpuCommandBufferTest, BuffersOfOneDeviceRunInCommitOrder)
{
    std::vector<std::shared_ptr<CpuCommandBuffer>> buffers;
    for (int i = 0; i < 3; ++i)
        buffers.push_back(device->newCpuCommandBuffer());
    std::vector<int> order;
    // Made in one order, committed in the reverse one.
    for (int i = 2; i >= 0; --i)
        buffers[i]->encode([&order, i] { order.push_back(i); });
    auto done = completion(*buffers[0]);
    for (int i = 2; i >= 0; --i)
        buffers[i]->commit();
    done.wait();
    EXPECT_EQ(order, (std::vector { 2, 1, 0 }));
}

TEST_F(CpuCommandBufferTest, ACommittedBufferFinishesAfterTheCallerDroppedItAndItsDevice)
{
    auto buffer = device->newCpuCommandBuffer();
    bool stepRan = false;
    buffer->encode([&] { stepRan = true; });
    auto done = completion(*buffer);
    buffer->commit();
    buffer.reset();
    device.reset();
    done.wait();
    EXPECT_TRUE(stepRan);
}

TEST_F(CpuCommandBufferTest, TheLastReferencesToDeviceBufferAndTextureMayGoInACompletedHandler)
{
    auto texture = device->newTexture(
        TextureDescriptor::texture2DDescriptor(PixelFormat::bgra8Unorm, 8, 8, Mipmapped::no), *Surface::create(8, 8), 0);
    ASSERT_NE(texture, nullptr);
    auto buffer = device->newCpuCommandBuffer();
    std::weak_ptr<CpuDevice> deviceAlive = device;
    std::weak_ptr<CpuCommandBuffer> bufferAlive = buffer;
    // The handler keeps everything; once it has run and gone, the worker thread destroys the
    // device that owns it.
    buffer->addCompletedHandler(
        [buffer, device = device, texture = std::move(texture)](CommandBuffer&) mutable { });
    buffer->commit();
    buffer.reset();
    device.reset();
    while (!deviceAlive.expired() || !bufferAlive.expired())
        std::this_thread::yield();
}

} // namespace
} // namespace kestrow::gpu
