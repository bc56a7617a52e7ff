// Output frames against the stand-in service over the real connection, drawn on the CPU device:
// one frame under way at a time, publishing once the command buffer has completed and only then,
// and the session's identifier closed only when no frame or publish reply holds it any more.

#include "kit/FrameSlots.hpp"
#include "kit/testing/BridgeOutputTest.hpp"
#include "platform/gpu/CpuCommandBuffer.hpp"
#include "platform/gpu/Texture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <stdexcept>

namespace kestrow {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::BridgeOutputTest;
using testing::closeOutputLine;
using testing::openOutputLine;
using testing::publishOutputLine;

// Commits the buffer and waits until its completed handlers (the frame's first) have run.
void commitAndWait(gpu::CommandBuffer& buffer)
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    ASSERT_TRUE(buffer.addCompletedHandler([done](gpu::CommandBuffer&) { done->set_value(); }));
    buffer.commit();
    finished.wait();
}

class BridgeOutputFrameTest : public BridgeOutputTest {
protected:
    // A frame of a session that has receivers ("OUTPUT-1", 64 x 48 on the CPU device).
    std::shared_ptr<BridgeOutput::Frame> readyFrame()
    {
        answerOpens(true);
        auto frame = waitForFrame(cpu, 64, 48);
        EXPECT_NE(frame, nullptr);
        return frame;
    }

    std::shared_ptr<BridgeOutput::Frame> nextFrame() { return output->nextFrame(cpu, 64, 48); }
};

TEST_F(BridgeOutputFrameTest, AFrameDroppedUnpublishedGivesTheSessionBackWithoutAMessage)
{
    auto frame = readyFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(nextFrame(), nullptr) << "a second frame while the first is out";
    auto texture = frame->texture();
    frame.reset();

    auto again = nextFrame();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->texture(), texture);
    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48)));
}

// An application asks for a frame every time it draws; none of them should cost a heap allocation.
TEST_F(BridgeOutputFrameTest, AFrameLivesInOneOfItsSlots)
{
    auto freeAtStart = frameSlots.freeSlots();
    auto frame = readyFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frameSlots.freeSlots(), freeAtStart - 1);
    frame.reset();
    EXPECT_EQ(frameSlots.freeSlots(), freeAtStart);
}

TEST_F(BridgeOutputFrameTest, PublishingTwiceSendsOnePublishAfterTheBufferCompleted)
{
    auto frame = readyFrame();
    ASSERT_NE(frame, nullptr);
    auto buffer = cpu->newCpuCommandBuffer();
    std::atomic<bool> drawn = false;
    buffer->encode([&] { drawn = true; });
    frame->publish(buffer);
    frame->publish(buffer);
    frame.reset();
    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48))) << "published before the commit";

    commitAndWait(*buffer);
    EXPECT_TRUE(drawn);
    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48), publishOutputLine("OUTPUT-1")));
}

TEST_F(BridgeOutputFrameTest, TheSessionStaysBusyUntilThePublishReplyAndThenHandsOutTheSameTexture)
{
    holdPublishes();
    auto frame = readyFrame();
    ASSERT_NE(frame, nullptr);
    auto texture = frame->texture();
    auto buffer = cpu->newCpuCommandBuffer();
    frame->publish(buffer);
    frame.reset();
    EXPECT_EQ(nextFrame(), nullptr) << "handed out before the GPU finished";
    commitAndWait(*buffer);
    ASSERT_TRUE(heldPublishes.waitFor(1));
    EXPECT_EQ(nextFrame(), nullptr) << "handed out before the service published";

    heldPublishes.answer(0, true);
    auto next = waitForFrame(cpu, 64, 48);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->texture(), texture);
}

TEST_F(BridgeOutputFrameTest, APublishReplyWithoutReceiversLeavesTheSessionAskingAgain)
{
    auto frame = readyFrame();
    ASSERT_NE(frame, nullptr);
    auto buffer = cpu->newCpuCommandBuffer();
    frame->publish(buffer);
    frame.reset();
    commitAndWait(*buffer);
    // The stand-in answers publishes with NO by default: no frame, and a query at once (none
    // was sent before).
    ASSERT_TRUE(service->waitUntil([&](const auto& service) {
        EXPECT_EQ(nextFrame(), nullptr);
        return !service.messages(BridgeServiceProtocol::outputHasClientsSelector).empty();
    }));
}

// How a frame's drawing can fail; each publishes nothing and gives the session back.
enum class Failure { stepThrows, bufferAlreadyCommitted, noBuffer };

class BridgeOutputFailedFrameTest : public BridgeOutputFrameTest, public ::testing::WithParamInterface<Failure> { };

TEST_P(BridgeOutputFailedFrameTest, PublishesNothingAndGivesTheSessionBack)
{
    auto frame = readyFrame();
    ASSERT_NE(frame, nullptr);
    auto buffer = cpu->newCpuCommandBuffer();
    switch (GetParam()) {
    case Failure::stepThrows:
        buffer->encode([] { throw std::runtime_error("the drawing failed"); });
        frame->publish(buffer);
        frame.reset();
        commitAndWait(*buffer);
        EXPECT_EQ(buffer->status(), gpu::CommandBufferStatus::error);
        break;
    case Failure::bufferAlreadyCommitted:
        commitAndWait(*buffer);
        frame->publish(buffer);
        frame.reset();
        break;
    case Failure::noBuffer:
        frame->publish(nullptr);
        frame.reset();
        break;
    }

    auto next = waitForFrame(cpu, 64, 48, 5s);
    EXPECT_NE(next, nullptr) << "the session stayed busy";
    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48)));
}

const char* failureName(Failure failure)
{
    switch (failure) {
    case Failure::stepThrows:
        return "CommandBufferEndsInError";
    case Failure::bufferAlreadyCommitted:
        return "CommandBufferAlreadyCommitted";
    case Failure::noBuffer:
        return "NoCommandBuffer";
    }
    return "";
}

void PrintTo(Failure failure, std::ostream* out)
{
    *out << failureName(failure);
}

INSTANTIATE_TEST_SUITE_P(Failures, BridgeOutputFailedFrameTest,
    ::testing::Values(Failure::stepThrows, Failure::bufferAlreadyCommitted, Failure::noBuffer),
    [](const auto& info) { return std::string(failureName(info.param)); });

TEST_F(BridgeOutputFrameTest, AFrameThatCompletesAfterCloseIsPublishedAndThenItsIdentifierClosed)
{
    holdPublishes();
    auto frame = readyFrame();
    ASSERT_NE(frame, nullptr);
    output->close();
    auto buffer = cpu->newCpuCommandBuffer();
    frame->publish(buffer);
    frame.reset();
    commitAndWait(*buffer);
    ASSERT_TRUE(heldPublishes.waitFor(1));
    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48), publishOutputLine("OUTPUT-1")))
        << "the publish reply still holds the session";

    heldPublishes.answer(0, true);
    ASSERT_TRUE(service->waitForMessages(BridgeServiceProtocol::closeOutputSelector, 1));
    EXPECT_EQ(nextFrame(), nullptr);
    flush();
    EXPECT_THAT(received(),
        ElementsAre(openOutputLine(64, 48), publishOutputLine("OUTPUT-1"), closeOutputLine("OUTPUT-1")));
}

TEST_F(BridgeOutputFrameTest, AFrameThatCompletesAfterTheOutputWentSendsNothingAndClosesItsSessionAsItGoes)
{
    auto frame = readyFrame();
    ASSERT_NE(frame, nullptr);
    auto buffer = cpu->newCpuCommandBuffer();
    // The output goes while the frame's work runs: dropped by the application, and let go by any
    // reply still under way on the connection's queue, which may hold it a moment longer (and
    // would then rightly see the frame through).
    std::weak_ptr<BridgeOutput> gone = output;
    buffer->encode([&] {
        output.reset();
        ASSERT_TRUE(testing::eventually([&] { return gone.expired(); }));
        flush();
        EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48))) << "the frame under way still holds the session";
    });
    frame->publish(buffer);
    frame.reset();
    buffer->commit();

    ASSERT_TRUE(service->waitForMessages(BridgeServiceProtocol::closeOutputSelector, 1));
    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48), closeOutputLine("OUTPUT-1")));
}

// Whichever thread lets the output go last (a reply under way on the connection's queue may hold it
// a moment longer), the frame's release closes the session only once both are gone.
TEST_F(BridgeOutputFrameTest, DroppingTheOutputClosesItsSessionOnceNoFrameHoldsIt)
{
    auto frame = readyFrame();
    ASSERT_NE(frame, nullptr);
    output.reset();
    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48)));

    frame.reset();
    ASSERT_TRUE(service->waitForMessages(BridgeServiceProtocol::closeOutputSelector, 1));
    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48), closeOutputLine("OUTPUT-1")));
}

// The CPU device completes a frame inside commit(), on the application's thread: the kit's locks
// taken on the way (the client's; the output's when the frame failed) must not meet those that the
// application's own calls into the output take on another thread, however the two interleave.
TEST_F(BridgeOutputFrameTest, ACommitOnTheApplicationsThreadPublishesWhileAnotherThreadAsksForFrames)
{
    auto frame = readyFrame();
    ASSERT_NE(frame, nullptr);
    std::atomic<bool> stop = false;
    std::thread asking([&] {
        while (!stop)
            (void)output->nextFrame(cpu, 64, 48);
    });
    for (bool succeeds : { false, true }) {
        auto buffer = cpu->newCpuCommandBuffer();
        if (!succeeds)
            buffer->encode([] { throw std::runtime_error("the drawing failed"); });
        frame->publish(buffer);
        frame.reset();
        buffer->commit();
        if (!succeeds)
            frame = waitForFrame(cpu, 64, 48);
        if (!frame)
            break;
    }
    stop = true;
    asking.join();
    ASSERT_TRUE(service->waitForMessages(BridgeServiceProtocol::publishOutputSelector, 1));
}

} // namespace
} // namespace kestrow
