/*
 * Exercises the CPU command buffer: encoded steps and then completed handlers run inside commit(),
 * on the calling thread, before it returns. Each test takes a buffer from the fixture's device,
 * adds lambdas that record into locals, commits, and compares what was recorded. Capturing those
 * locals by reference works because nothing is left to run once commit() is back. The later tests
 * turn to additions that come too late, commits nested in handlers, references dropped from within
 * a handler, and the slots that buffers live in.
 */
#include "platform/gpu/CommandBufferSlots.hpp"
#include "platform/gpu/CpuCommandBuffer.hpp"
#include "platform/gpu/CpuDevice.hpp"
#include "platform/gpu/CpuTexture.hpp"

#include "platform/surface/Surface.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrow::gpu {
namespace {

// GoogleTest builds a new fixture object for each test, so a test may drop this device, as the one
// about last references does, without touching the others.
class CpuCommandBufferTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    std::shared_ptr<CpuDevice> device = CpuDevice::create();
};

TEST_F(CpuCommandBufferTest, CommitRunsTheStepsInOrderThenEachHandlerOnceOnTheCommittingThreadBeforeItReturns)
{
    auto buffer = device->newCpuCommandBuffer();
    std::string trace;
    std::vector<std::thread::id> threads;
    std::vector<CommandBufferStatus> seenStatus;
    // Looping over a std::string leaves out the terminating null that the bare literal's array
    // would give as a fourth step. The character is captured by value because the loop variable is
    // gone by the time commit() runs the lambda.
    for (char step : std::string("123"))
        ASSERT_TRUE(buffer->encode([&, step] {
            trace += step;
            threads.push_back(std::this_thread::get_id());
        }));
    // More handlers than the buffer keeps in itself: the rest in order after them.
    for (char handler : std::string("abcde"))
        ASSERT_TRUE(buffer->addCompletedHandler([&, handler](CommandBuffer& finished) {
            trace += handler;
            threads.push_back(std::this_thread::get_id());
            seenStatus.push_back(finished.status());
        }));
    EXPECT_EQ(buffer->status(), CommandBufferStatus::notEnqueued);

    buffer->commit();
    EXPECT_EQ(trace, "123abcde");
    // Must be a no-op: run again, the steps or handlers would lengthen the trace.
    buffer->commit();
    EXPECT_EQ(trace, "123abcde") << "a second commit ran something";

    // Three steps and five handlers make eight entries, each of which must be this thread.
    EXPECT_EQ(threads, std::vector(8, std::this_thread::get_id()));
    // The status is already final when the first handler looks at it, not just after the last one.
    EXPECT_EQ(seenStatus, std::vector(5, CommandBufferStatus::completed));
    EXPECT_EQ(buffer->status(), CommandBufferStatus::completed);
    EXPECT_EQ(buffer->device(), device);
}

TEST_F(CpuCommandBufferTest, AFailingStepEndsTheBufferInErrorAndSkipsTheStepsAfterIt)
{
    auto buffer = device->newCpuCommandBuffer();
    bool laterStepRan = false;
    CommandBufferStatus seen = CommandBufferStatus::notEnqueued;
    // The exception must stay inside commit(): it becomes the error status, and the handler added
    // below still runs and sees it.
    buffer->encode([] { throw std::runtime_error("drawing failed"); });
    buffer->encode([&] { laterStepRan = true; });
    buffer->addCompletedHandler([&](CommandBuffer& finished) { seen = finished.status(); });
    buffer->commit();

    EXPECT_FALSE(laterStepRan);
    EXPECT_EQ(seen, CommandBufferStatus::error);
    EXPECT_EQ(buffer->status(), CommandBufferStatus::error);
}

// Also from the buffer's own steps and handlers, which run inside commit().
TEST_F(CpuCommandBufferTest, WorkAndHandlersAddedAfterCommitAreRefusedAndNeverRun)
{
    auto buffer = device->newCpuCommandBuffer();
    int lateRuns = 0;
    auto addLate = [&](CpuCommandBuffer& to) {
        // The state is moved into the handler, so the refused handler is its only owner. The weak
        // pointer can expire only if the buffer kept no copy of what it refused.
        auto lateHandlerState = std::make_shared<int>(0);
        std::weak_ptr<int> lateHandlerAlive = lateHandlerState;
        EXPECT_FALSE(to.addCompletedHandler([&, state = std::move(lateHandlerState)](CommandBuffer&) { ++lateRuns; }));
        EXPECT_TRUE(lateHandlerAlive.expired()) << "a refused handler is released at once";
        EXPECT_FALSE(to.encode([&] { ++lateRuns; }));
    };
    // Tries the late additions at three moments: while a step runs, while a handler runs, and
    // after commit() has returned. The second commit then gives anything wrongly kept a chance to
    // show in lateRuns.
    buffer->encode([&] { addLate(*buffer); });
    buffer->addCompletedHandler([&](CommandBuffer&) { addLate(*buffer); });
    buffer->commit();
    addLate(*buffer);
    buffer->commit();

    EXPECT_EQ(lateRuns, 0);
    EXPECT_EQ(buffer->status(), CommandBufferStatus::completed);
}

TEST_F(CpuCommandBufferTest, AHandlerMayCommitAnotherBufferWhichCompletesBeforeTheHandlerGoesOn)
{
    auto first = device->newCpuCommandBuffer();
    auto second = device->newCpuCommandBuffer();
    std::string trace;
    second->encode([&] { trace += "2"; });
    second->addCompletedHandler([&](CommandBuffer&) { trace += "b"; });
    first->encode([&] { trace += "1"; });
    first->addCompletedHandler([&](CommandBuffer&) {
        // The nested commit runs all of second before it returns: first's step gives "1", then
        // second adds "2" and "b", and only then does this handler add "a", hence "12ba".
        second->commit();
        trace += "a";
    });
    first->commit();
    EXPECT_EQ(trace, "12ba");
    EXPECT_EQ(second->status(), CommandBufferStatus::completed);
}

TEST_F(CpuCommandBufferTest, TheLastReferencesToDeviceBufferAndTextureMayGoInACompletedHandler)
{
    auto texture = device->newTexture(
        TextureDescriptor::texture2DDescriptor(PixelFormat::bgra8Unorm, 8, 8, Mipmapped::no), *Surface::create(8, 8), 0);
    ASSERT_NE(texture, nullptr);
    auto buffer = device->newCpuCommandBuffer();
    std::weak_ptr<CpuDevice> deviceAlive = device;
    std::weak_ptr<CpuCommandBuffer> bufferAlive = buffer;
    bool stepRan = false;
    buffer->encode([&] { stepRan = true; });
    // The handler holds the only references; commit() is reached through a plain one and must
    // keep the buffer alive until the handler has run and gone.
    buffer->addCompletedHandler([buffer, device = device, texture = std::move(texture)](CommandBuffer&) mutable {
        buffer.reset();
        device.reset();
    });
    // Taken while the pointer is still set. After the resets below, the buffer owns a handler that
    // owns the buffer, and that circle keeps this reference valid until commit() runs the handler
    // and breaks it.
    CommandBuffer& committed = *buffer;
    buffer.reset();
    device.reset();
    committed.commit();
    EXPECT_TRUE(stepRan);
    EXPECT_TRUE(deviceAlive.expired());
    EXPECT_TRUE(bufferAlive.expired());
}

// A render loop makes a buffer every frame; none of them should cost a heap allocation.
TEST_F(CpuCommandBufferTest, ABufferWithItsHandlerLivesInOneOfItsSlots)
{
    // The slots are shared by more than this test, so the counts are compared with the number free
    // now and not with a fixed capacity.
    auto freeAtStart = cpuCommandBufferSlots.freeSlots();
    auto buffer = device->newCpuCommandBuffer();
    bool ran = false;
    buffer->addCompletedHandler([&, state = std::make_shared<int>()](CommandBuffer&) { ran = true; });
    EXPECT_EQ(cpuCommandBufferSlots.freeSlots(), freeAtStart - 1);
    buffer->commit();
    buffer.reset();
    EXPECT_TRUE(ran);
    EXPECT_EQ(cpuCommandBufferSlots.freeSlots(), freeAtStart);
}

} // namespace
} // namespace kestrow::gpu
