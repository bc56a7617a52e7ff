// Output sessions against the stand-in service over the real connection: when an output opens,
// one open at a time, what becomes a session and what is closed at once, the has-clients
// queries, replacement on a change of size, device or connection, and closing.

#include "kit/testing/BridgeOutputTest.hpp"
#include "kit/testing/TestDevice.hpp"
#include "platform/gpu/Texture.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/surface/testing/SurfaceTestSupport.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>

namespace kestrow {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::BridgeOutputTest;
using testing::closeOutputLine;
using testing::hasClientsLine;
using testing::openOutputLine;
using testing::TestDevice;

using Clock = std::chrono::steady_clock;

// Calls nextFrame for the whole duration; true when every call gave none.
bool onlyNoneFor(BridgeOutput& output, const std::shared_ptr<gpu::Device>& device, int64_t width, int64_t height,
    std::chrono::milliseconds duration)
{
    bool none = true;
    for (auto end = Clock::now() + duration; Clock::now() < end; std::this_thread::sleep_for(2ms))
        none = output.nextFrame(device, width, height) == nullptr && none;
    return none;
}

class BridgeOutputQueryTest : public BridgeOutputTest {
protected:
    // Calls nextFrame (64 x 48) until the session has sent its first has-clients query.
    bool callsUntilAsked()
    {
        return service->waitUntil([&](const auto& service) {
            output->nextFrame(cpu, 64, 48);
            return !service.messages(BridgeServiceProtocol::outputHasClientsSelector).empty();
        });
    }
};

struct Size : kestrow::testing::NamedCase {
    int64_t width;
    int64_t height;
};

class BridgeOutputInvalidSizeTest : public BridgeOutputTest, public ::testing::WithParamInterface<Size> { };

TEST_P(BridgeOutputInvalidSizeTest, OpensNoConnectionAsksNobodyAndSendsNothing)
{
    std::atomic<int> asked = 0;
    output = makeClient(std::nullopt, [&] { ++asked; return true; })->makeOutput(outputName);

    EXPECT_EQ(output->nextFrame(cpu, GetParam().width, GetParam().height), nullptr);
    EXPECT_EQ(asked, 0) << "canConnect was called";

    // The largest valid size does open, and its open is the first thing the service hears.
    EXPECT_EQ(output->nextFrame(cpu, 8192, 8192), nullptr);
    ASSERT_TRUE(service->waitForMessages(BridgeServiceProtocol::openOutputSelector, 1));
    EXPECT_THAT(received(), ElementsAre(openOutputLine(8192, 8192)));
    EXPECT_EQ(service->connectionsAccepted(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BridgeOutputInvalidSizeTest,
    ::testing::Values(Size { "ZeroWidth", 0, 100 }, Size { "ZeroHeight", 100, 0 }, Size { "WidthAbove8192", 8193, 100 },
        Size { "HeightAbove8192", 100, 8193 }, Size { "NegativeWidth", -1, 100 }, Size { "NegativeHeight", 100, -64 },
        Size { "LowestInteger", std::numeric_limits<int64_t>::min(), 100 }),
    kestrow::testing::caseName);

TEST_F(BridgeOutputTest, TheFirstCallSendsOneOpenWithNameAndSizeAndLaterCallsWaitForItsReply)
{
    holdOpens();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(output->nextFrame(cpu, 640, 480), nullptr);
    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(640, 480)));
}

TEST_F(BridgeOutputTest, AnOpenReplyWithReceiversGivesAFrameOverTheServiceSurface)
{
    answerOpens(true);
    auto frame = waitForFrame(cpu, 320, 200);
    ASSERT_NE(frame, nullptr);
    const auto& texture = *frame->texture();
    EXPECT_EQ(texture.width(), 320u);
    EXPECT_EQ(texture.height(), 200u);
    EXPECT_EQ(texture.device(), cpu);
    EXPECT_EQ(texture.pixelFormat(), gpu::PixelFormat::bgra8Unorm);
    EXPECT_EQ(texture.usage(),
        gpu::TextureUsage::shaderRead | gpu::TextureUsage::shaderWrite | gpu::TextureUsage::renderTarget);
    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(320, 200))) << "a frame needs no query";
}

TEST_F(BridgeOutputQueryTest, WithoutReceiversItAsksAtOnceThenAtMostEveryHalfSecond)
{
    std::mutex mutex;
    std::vector<Clock::time_point> opened, asked;
    auto now = [&](std::vector<Clock::time_point>& times) {
        std::lock_guard lock(mutex);
        times.push_back(Clock::now());
    };
    service->onOpenOutput([&](const std::string&, int64_t width, int64_t height, BridgeServiceProtocol::OpenOutputReply& reply) {
        now(opened);
        reply("OUTPUT-1", *Surface::create(uint32_t(width), uint32_t(height)), false);
    });
    service->onOutputHasClients([&](const std::string&, BridgeServiceProtocol::HasClientsReply& reply) {
        now(asked);
        reply(false);
    });

    auto started = Clock::now();
    ASSERT_TRUE(callsUntilAsked());
    bool none = true;
    ASSERT_TRUE(service->waitUntil([&](const auto& service) {
        none = output->nextFrame(cpu, 64, 48) == nullptr && none;
        return service.messages(BridgeServiceProtocol::outputHasClientsSelector).size() >= 3;
    })) << "it stopped asking";
    EXPECT_TRUE(none);
    flush();
    std::lock_guard lock(mutex);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_LT(asked[0] - opened[0], 500ms) << "the first query waited";
    // Each query is sent half a second after the one before at the earliest, and arrives after it
    // was sent, however long the way took: the i-th cannot arrive sooner than i half seconds after
    // the first call. (The gaps between arrivals prove nothing: a late first arrival shortens one.)
    for (size_t i = 1; i < asked.size(); ++i)
        EXPECT_GE(asked[i] - started, i * 500ms) << "query " << i << " came too soon";
    EXPECT_THAT(slice(received(), 1), ::testing::Each(hasClientsLine("OUTPUT-1")));
}

TEST_F(BridgeOutputQueryTest, AnUnansweredQueryIsNotRepeatedAndItsYesGivesAFrame)
{
    answerOpens(false);
    holdQueries();

    ASSERT_TRUE(callsUntilAsked());
    ASSERT_TRUE(onlyNoneFor(*output, cpu, 64, 48, 700ms));
    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48), hasClientsLine("OUTPUT-1")));

    ASSERT_TRUE(heldQueries.waitFor(1));
    heldQueries.answer(0, true);
    EXPECT_NE(waitForFrame(cpu, 64, 48), nullptr);
}

struct Change : kestrow::testing::NamedCase {
    int64_t width;
    int64_t height;
    uint64_t registryID;
};

class BridgeOutputChangeTest : public BridgeOutputTest, public ::testing::WithParamInterface<Change> { };

TEST_P(BridgeOutputChangeTest, ClosesTheOldIdentifierAndOpensAnewInTheSameCall)
{
    answerOpens(true);
    auto first = TestDevice::create(1);
    ASSERT_NE(waitForFrame(first, 64, 48), nullptr);
    flush();
    auto before = received().size();

    const auto& change = GetParam();
    auto device = change.registryID == first->registryID() ? first : TestDevice::create(change.registryID);
    EXPECT_EQ(output->nextFrame(device, change.width, change.height), nullptr);
    flush();
    EXPECT_THAT(receivedSince(before), ElementsAre(closeOutputLine("OUTPUT-1"), openOutputLine(change.width, change.height)));

    auto frame = waitForFrame(device, change.width, change.height);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->texture()->device(), device);
    EXPECT_EQ(frame->texture()->width(), uint32_t(change.width));
}

INSTANTIATE_TEST_SUITE_P(Changes, BridgeOutputChangeTest,
    ::testing::Values(Change { "Width", 65, 48, 1 }, Change { "Height", 64, 47, 1 }, Change { "Device", 64, 48, 2 }),
    kestrow::testing::caseName);

TEST_F(BridgeOutputTest, AReplyAfterTheOpenTimedOutIsClosedAndTheNextCallOpensAgain)
{
    holdOpens();
    EXPECT_EQ(output->nextFrame(cpu, 64, 48), nullptr);
    ASSERT_TRUE(heldOpens.waitFor(1));
    // The second open goes out once the first has timed out, however late its timer fires.
    ASSERT_TRUE(service->waitUntil([&](const auto& service) {
        EXPECT_EQ(output->nextFrame(cpu, 64, 48), nullptr);
        return service.messages(BridgeServiceProtocol::openOutputSelector).size() >= 2;
    }));
    ASSERT_TRUE(heldOpens.waitFor(2));
    heldOpens.answer(0, "LATE", *Surface::create(64, 48), true);
    ASSERT_TRUE(service->waitForMessages(BridgeServiceProtocol::closeOutputSelector, 1));
    heldOpens.answer(1, "OUTPUT-2", *Surface::create(64, 48), true);
    EXPECT_NE(waitForFrame(cpu, 64, 48), nullptr);

    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48), openOutputLine(64, 48), closeOutputLine("LATE")));
}

TEST_F(BridgeOutputTest, AfterCloseRepliesAreClosedAndNothingMoreIsSent)
{
    holdOpens();
    EXPECT_EQ(output->nextFrame(cpu, 64, 48), nullptr);
    ASSERT_TRUE(heldOpens.waitFor(1));
    output->close();
    heldOpens.answer(0, "AFTER-CLOSE", *Surface::create(64, 48), true);
    ASSERT_TRUE(service->waitForMessages(BridgeServiceProtocol::closeOutputSelector, 1));

    EXPECT_TRUE(onlyNoneFor(*output, cpu, 64, 48, 600ms));
    output->close();
    flush();
    EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48), closeOutputLine("AFTER-CLOSE")));
}

TEST_F(BridgeOutputTest, CloseLetsGoOfTheSessionAndDroppingTheOutputClosesItToo)
{
    answerOpens(false);
    auto second = client->makeOutput(outputName);
    // Each session, once made, asks whether it has receivers: then both exist.
    std::set<std::string> identifiers;
    ASSERT_TRUE(service->waitUntil([&](const auto& service) {
        output->nextFrame(cpu, 64, 48);
        second->nextFrame(cpu, 32, 32);
        for (const auto& message : service.messages(BridgeServiceProtocol::outputHasClientsSelector))
            identifiers.insert(message.arguments.at(0));
        return identifiers.size() == 2;
    }));
    flush();
    auto before = received().size();

    output->close();
    second.reset();
    // A has-clients reply under way on the connection's queue may hold a session, or the second
    // output, a moment longer: its closeOutput then goes out from there.
    ASSERT_TRUE(service->waitForMessages(BridgeServiceProtocol::closeOutputSelector, 2));
    flush();
    EXPECT_THAT(receivedSince(before),
        ::testing::UnorderedElementsAre(closeOutputLine("OUTPUT-1"), closeOutputLine("OUTPUT-2")));
}

// What the service hands back must be a BGRA surface the kit can draw into; anything else is
// closed at once and makes no session, so the next call opens again.
struct BadReply : kestrow::testing::NamedCase {
    std::optional<SurfaceGeometry> geometry; // none: no surface at all
    bool identified = true;
};

class BridgeOutputBadReplyTest : public BridgeOutputTest, public ::testing::WithParamInterface<BadReply> { };

TEST_P(BridgeOutputBadReplyTest, MakesNoSessionAndClosesAnyIdentifierAtOnce)
{
    holdOpens();
    EXPECT_EQ(output->nextFrame(cpu, 64, 48), nullptr);
    ASSERT_TRUE(heldOpens.waitFor(1));
    const auto& bad = GetParam();
    auto surface = bad.geometry ? testing::surfaceWithGeometry(*bad.geometry) : nullptr;
    ASSERT_EQ(surface != nullptr, bad.geometry.has_value());
    heldOpens.answer(0, bad.identified ? std::optional<std::string>("BAD") : std::nullopt, surface, true);

    // The next open goes out as soon as the reply has been handled; no frame comes meanwhile.
    bool none = true;
    ASSERT_TRUE(service->waitUntil([&](const auto& service) {
        none = output->nextFrame(cpu, 64, 48) == nullptr && none;
        return service.messages(BridgeServiceProtocol::openOutputSelector).size() == 2;
    }));
    EXPECT_TRUE(none);
    flush();
    if (bad.identified)
        EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48), closeOutputLine("BAD"), openOutputLine(64, 48)));
    else
        EXPECT_THAT(received(), ElementsAre(openOutputLine(64, 48), openOutputLine(64, 48)));
}

constexpr uint32_t bgra = Surface::pixelFormatBGRA;

INSTANTIATE_TEST_SUITE_P(Replies, BridgeOutputBadReplyTest,
    ::testing::Values(BadReply { "PixelFormatZero", SurfaceGeometry { 64, 48, 0, 4, 0, 256 } },
        BadReply { "RowsNarrowerThanFourBytesAPixel", SurfaceGeometry { 64, 48, bgra, 2, 0, 128 } },
        BadReply { "OtherPixelFormat", SurfaceGeometry { 64, 48, 0x52474241, 4, 0, 256 } },
        BadReply { "Planar", SurfaceGeometry { 64, 48, bgra, 4, 2, 256 } },
        BadReply { "WiderThan8192", SurfaceGeometry { 8193, 1, bgra, 4, 0, 8193 * 4 } },
        BadReply { "NoSurface", std::nullopt },
        BadReply { "Refused", std::nullopt, false }),
    kestrow::testing::caseName);

TEST_F(BridgeOutputTest, ALostConnectionIsReplacedByANewSessionOnTheNextConnection)
{
    answerOpens(true);
    auto first = waitForFrame(cpu, 64, 48);
    ASSERT_NE(first, nullptr);
    auto oldTexture = first->texture();
    first.reset();

    service->dropConnections();
    // Until the client has noticed, frames of the old session may still come; they are dropped
    // unpublished, which sends nothing.
    ASSERT_TRUE(service->waitUntil([&](const auto& service) {
        output->nextFrame(cpu, 64, 48);
        return service.messages(BridgeServiceProtocol::openOutputSelector).size() == 2;
    }));
    auto opens = service->messages(BridgeServiceProtocol::openOutputSelector);
    EXPECT_EQ(opens[1].connection, 2u);
    EXPECT_THAT(opens[1].arguments, ElementsAre(outputName, "64", "48"));

    auto frame = waitForFrame(cpu, 64, 48);
    ASSERT_NE(frame, nullptr);
    EXPECT_NE(frame->texture(), oldTexture);
    EXPECT_NE(frame->texture()->surface()->surfaceID(), oldTexture->surface()->surfaceID());
}

} // namespace
} // namespace kestrow
