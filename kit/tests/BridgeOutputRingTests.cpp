// Output frames once the service has handed over the output's ring: frames go into the ring
// straight from the application, with no request to the service, only while the ring counts a
// receiver, and never into a surface a receiver holds.

#include "kit/testing/BridgeOutputTest.hpp"
#include "platform/framesharing/FrameRing.hpp"
#include "platform/framesharing/RingReader.hpp"
#include "platform/gpu/CpuCommandBuffer.hpp"
#include "platform/gpu/Texture.hpp"
#include "platform/surface/TestPattern.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

namespace kestrow {
namespace {

using ::testing::Each;
using ::testing::Not;
using ::testing::StartsWith;
using testing::BridgeOutputTest;

class BridgeOutputRingTest : public BridgeOutputTest {
protected:
    void SetUp() override
    {
        // Made before the fixture counts open descriptors, and let go of after it checked them.
        // As the service makes an output's ring: the client maps it, then seals it.
        ring = framesharing::FrameRing::create(64, 48, 3, framesharing::FrameRing::Sealing::later).value();
        BridgeOutputTest::SetUp();
        service->onOutputRing([ring = ring](const std::string&, BridgeServiceProtocol::RingReply& reply) {
            const auto handles = ring->handOverHandles();
            reply(handles.control, handles.wake, handles.slots[0], handles.slots[1], handles.slots[2], nullptr);
        });
        answerOpens(true);
    }

    void TearDown() override
    {
        reader.reset();
        BridgeOutputTest::TearDown();
        ring.reset();
    }

    // Draws the pattern of frame n into the frame's surface on the CPU device and publishes it;
    // returns once the command buffer's handlers have run.
    void drawAndPublish(const std::shared_ptr<BridgeOutput::Frame>& frame, uint64_t n)
    {
        auto buffer = cpu->newCpuCommandBuffer();
        auto surface = frame->texture()->surface();
        ASSERT_TRUE(buffer->encode([surface, n] { ASSERT_TRUE(TestPattern::draw(*surface, n)); }));
        frame->publish(buffer);
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        ASSERT_TRUE(buffer->addCompletedHandler([done](gpu::CommandBuffer&) { done->set_value(); }));
        buffer->commit();
        finished.wait();
    }

    // A frame from the ring: waits until the ring has come (the first frames may still go by request).
    std::shared_ptr<BridgeOutput::Frame> ringFrame()
    {
        std::shared_ptr<BridgeOutput::Frame> frame;
        EXPECT_TRUE(testing::eventually([&] {
            frame = output->nextFrame(cpu, 64, 48);
            if (frame && !isRingSurface(*frame->texture()->surface()))
                frame.reset();
            return frame != nullptr;
        }));
        return frame;
    }

    bool isRingSurface(const Surface& surface) const
    {
        return std::ranges::any_of(ring->handles().slots, [&](const auto& slot) { return slot->surfaceID() == surface.surfaceID(); });
    }

    std::shared_ptr<framesharing::FrameRing> ring;
    std::shared_ptr<framesharing::RingReader> reader;
};

TEST_F(BridgeOutputRingTest, FramesGoIntoTheRingWithNoRequestAndOnlyWhileItCountsAReceiver)
{
    ring->setReceiverCount(1);
    auto frame = ringFrame();
    ASSERT_TRUE(frame);
    ASSERT_TRUE(ring->isSealedForReceivers()) << "the client sealed the ring it was given";
    reader = framesharing::RingReader::adopt(ring->reopenedForReceiver().value()).value();
    flush();
    size_t before = received().size();
    for (uint64_t n = 1; n <= 5; ++n) {
        if (n > 1) {
            ASSERT_TRUE(testing::eventually([&] { return (frame = output->nextFrame(cpu, 64, 48)) != nullptr; }));
        }
        drawAndPublish(frame, n);
        frame.reset();
        auto held = reader->holdNewest();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->number(), n);
        EXPECT_TRUE(TestPattern::matches(*held->surface(), n));
    }
    flush();
    EXPECT_THAT(BridgeOutputTest::slice(received(), before), Each(Not(StartsWith("publishOutput"))))
        << "a frame in the ring needs no request";

    ring->setReceiverCount(0);
    EXPECT_EQ(output->nextFrame(cpu, 64, 48), nullptr) << "nobody receives";
}

TEST_F(BridgeOutputRingTest, ASurfaceAReceiverHoldsIsNeverHandedOutToDraw)
{
    ring->setReceiverCount(1);
    auto first = ringFrame();
    ASSERT_TRUE(first);
    reader = framesharing::RingReader::adopt(ring->reopenedForReceiver().value()).value();
    drawAndPublish(first, 1);
    first.reset();
    auto held = reader->holdNewest();
    ASSERT_TRUE(held);

    std::set<uint64_t> drawnInto;
    for (uint64_t n = 2; n <= 20; ++n) {
        std::shared_ptr<BridgeOutput::Frame> frame;
        ASSERT_TRUE(testing::eventually([&] { return (frame = output->nextFrame(cpu, 64, 48)) != nullptr; }));
        drawnInto.insert(frame->texture()->surface()->surfaceID());
        drawAndPublish(frame, n);
    }
    EXPECT_FALSE(drawnInto.contains(held->surface()->surfaceID()));
    EXPECT_TRUE(TestPattern::matches(*held->surface(), 1)) << "the held frame stayed whole";
}

} // namespace
} // namespace kestrow
