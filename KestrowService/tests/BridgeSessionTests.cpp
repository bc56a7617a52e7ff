// A session in this process, its main queue drained by the test thread: what a request gets once
// the session has been stopped, and when a list asked for again is answered.

#include "KestrowService/BridgeSession.hpp"
#include "KestrowService/BridgeUpdateLauncher.hpp"
#include "kit/BridgeRingReply.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/dispatch/QueueThread.hpp"
#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/FramePublisher.hpp"
#include "platform/framesharing/FrameServer.hpp"
#include "platform/surface/TestPattern.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace kestrow {
namespace {

class BridgeSessionTest : public testing::FdLeakCheckedTest {
protected:
    void SetUp() override
    {
        ::setenv("XDG_RUNTIME_DIR", m_runtime.path().c_str(), 1);
        // The queue has to exist before the base class starts watching descriptors.
        dispatch::mainQueue(); // made once for the process: not a leak
        FdLeakCheckedTest::SetUp();
    }

    void TearDown() override
    {
        // The session goes first: while it holds servers, the wait below could not see the queue
        // threads end.
        session.reset();
        // The frame-sharing queue's thread ends by itself once its last server or client is gone.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every millisecond for at most 10 s. Running out of time is no failure here; the
        // base class's check still follows.
        while (dispatch::liveQueueThreads() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        FdLeakCheckedTest::TearDown();
    }

    void stopSession()
    {
        // The captured copy of the pointer keeps the session alive until the queued stop has run
        // inside drainMain().
        dispatch::mainQueue()->async([session = session] { session->stop(); });
        dispatch::drainMain();
    }

    // An output opened on the session, as its client is given it (both absent on refusal).
    struct OpenedOutput {
        std::optional<std::string> identifier;
        std::shared_ptr<Surface> surface;
    };
    OpenedOutput openOutput(const std::string& name, int64_t width, int64_t height)
    {
        OpenedOutput opened;
        session->openOutput(name, width, height, [&](auto id, auto surface, bool) { opened = { id, surface }; });
        dispatch::drainMain();
        return opened;
    }

    // The descriptions the directory lists under a server name.
    static std::vector<framesharing::Description> serversNamed(const std::string& name)
    {
        std::vector<framesharing::Description> found;
        auto servers = framesharing::Directory::servers();
        if (!servers)
            return found;
        std::ranges::copy_if(*servers, std::back_inserter(found), [&](const auto& description) {
            return framesharing::stringEntry(description, framesharing::serverNameKey) == name;
        });
        return found;
    }

    testing::TemporaryDirectory m_runtime;
    // No host app: a build requirement can never open anything here.
    std::shared_ptr<BridgeSession> session = std::make_shared<BridgeSession>(
        std::make_shared<BridgeUpdateLauncher>(m_runtime.path() / "Missing.app", std::nullopt));
};

// What a ring reply carried; all absent on refusal.
struct RingReply {
    std::optional<framesharing::RingHandles> handles;

    BridgeServiceProtocol::RingReply function()
    {
        return [this](ipc::Descriptor control, ipc::Descriptor wake, std::shared_ptr<Surface> first,
                   std::shared_ptr<Surface> second, std::shared_ptr<Surface> third, std::shared_ptr<Surface> fourth) {
            bool none = !control && !wake && !first && !second && !third && !fourth;
            EXPECT_TRUE(none || (control && wake && first && second && third)) << "a ring is all there or all absent";
            if (!none)
                handles = ringOfReply(control, wake, first, second, third, fourth);
        };
    }
};

TEST_F(BridgeSessionTest, AnOutputsRingGoesToItsClientWritableWithTheOpenedSurfaceInItAndFramesPublishedThereArrive)
{
    auto [identifier, opened] = openOutput("Ringed", 32, 16);
    RingReply unknown;
    session->outputRing("NO-SUCH-OUTPUT", unknown.function());
    dispatch::drainMain();
    ASSERT_TRUE(identifier);
    EXPECT_FALSE(unknown.handles);

    RingReply ring;
    session->outputRing(*identifier, ring.function());
    dispatch::drainMain();
    ASSERT_TRUE(ring.handles);
    EXPECT_EQ(ring.handles->slots[0]->surfaceID(), opened->surfaceID());
    auto publisher = framesharing::FramePublisher::adopt(*ring.handles);
    ASSERT_TRUE(publisher) << "the client can publish into it";
    EXPECT_EQ(publisher->receiverCount(), 0u);
    // As the kit does: every surface mapped, the ring sealed, and the service told by asking again.
    for (const auto& slot : publisher->handles().slots)
        ASSERT_TRUE(slot->map());
    ASSERT_TRUE(framesharing::sealAgainstNewWriters(publisher->handles()));
    RingReply again;
    session->outputRing(*identifier, again.function());
    dispatch::drainMain();
    EXPECT_TRUE(again.handles);

    auto described = serversNamed("Ringed");
    ASSERT_FALSE(described.empty());
    auto receiver = framesharing::FrameClient::create(described.front());
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(testing::eventually([&] { return publisher->receiverCount() == 1; })) << "the service counts the receiver";
    auto frame = publisher->beginFrame();
    ASSERT_TRUE(frame);
    ASSERT_TRUE(TestPattern::draw(*frame->surface(), 7));
    publisher->publish(std::move(*frame));
    ASSERT_TRUE(testing::eventually([&] { return (*receiver)->holdNewestFrame() != nullptr; }));
    EXPECT_TRUE(TestPattern::matches(*(*receiver)->holdNewestFrame()->surface(), 7));

    session->closeOutput(*identifier);
    dispatch::drainMain();
    EXPECT_TRUE(testing::eventually([&] { return !(*receiver)->isValid(); }));
    EXPECT_EQ(publisher->receiverCount(), 0u) << "a closed output's ring counts nobody";
}

// A client of the first protocol draws into the opened surface again and again: each publish is
// copied into the ring, so a receiver holds a whole frame however the client goes on drawing.
TEST_F(BridgeSessionTest, APublishRequestCopiesTheOpenedSurfaceIntoTheRingAsAWholeFrame)
{
    auto [identifier, opened] = openOutput("Copied", 32, 16);
    ASSERT_TRUE(identifier);
    auto described = serversNamed("Copied");
    ASSERT_FALSE(described.empty());
    auto receiver = framesharing::FrameClient::create(described.front());
    ASSERT_TRUE(receiver);

    ASSERT_TRUE(TestPattern::draw(*opened, 1));
    bool hasClients = false;
    // The receiver may not be counted yet: asked until it is (the first publish seals the ring).
    ASSERT_TRUE(testing::eventually([&] {
        session->publishOutput(*identifier, [&](bool answer) { hasClients = answer; });
        dispatch::drainMain();
        return hasClients;
    }));
    std::shared_ptr<const framesharing::HeldFrame> held;
    ASSERT_TRUE(testing::eventually([&] { return (held = (*receiver)->holdNewestFrame()) != nullptr; }));
    EXPECT_NE(held->surface()->surfaceID(), opened->surfaceID());
    ASSERT_TRUE(TestPattern::draw(*opened, 2)); // the client draws on
    EXPECT_TRUE(TestPattern::matches(*held->surface(), 1));
}

TEST_F(BridgeSessionTest, AnInputsRingIsTheSubscriptionsOwnReadOnlyAndSharesTheSubscription)
{
    auto source = framesharing::FrameServer::create("Source");
    ASSERT_TRUE(source);
    ASSERT_TRUE((*source)->makeRing(16, 16));
    const auto uuid = (*source)->uuid();

    RingReply unknown;
    session->inputRing("0f8fad5b-d9cb-469f-a165-70867728950e", unknown.function());
    RingReply ring;
    dispatch::drainMain();
    EXPECT_FALSE(unknown.handles);
    // The subscription gets its ring a moment after it attached: asked again until it is there.
    ASSERT_TRUE(testing::eventually([&] {
        session->inputRing(uuid, ring.function());
        dispatch::drainMain();
        return ring.handles.has_value();
    }));
    EXPECT_TRUE(std::ranges::none_of(ring.handles->slots, [](const auto& slot) { return slot->isWritable(); }));
    EXPECT_FALSE(framesharing::FramePublisher::adopt(*ring.handles)) << "a receiver's ring cannot be published into";
    EXPECT_TRUE((*source)->hasClients());

    bool surfaceAnswered = false;
    session->inputSurface(uuid, [&](std::shared_ptr<Surface>) { surfaceAnswered = true; });
    dispatch::drainMain();
    EXPECT_TRUE(surfaceAnswered);
    // One subscription for both requests: the source counts one receiver.
    EXPECT_EQ((*source)->clientCount(), 1u);

    session->stopInput(uuid);
    dispatch::drainMain();
    EXPECT_TRUE(testing::eventually([&] { return !(*source)->hasClients(); }));
}

TEST_F(BridgeSessionTest, StopWithdrawsTheOutputsAndEveryLaterRequestGetsItsNeutralReplyOnce)
{
    auto identifier = openOutput("Before", 16, 16).identifier;
    ASSERT_TRUE(identifier);
    ASSERT_EQ(serversNamed("Before").size(), 1u);
    auto source = framesharing::FrameServer::create("Source");
    ASSERT_TRUE(source);

    stopSession();
    EXPECT_EQ(serversNamed("Before").size(), 0u);

    int replies = 0;
    session->sources([&](ipc::Data data) {
        ++replies;
        EXPECT_TRUE(data.empty());
    });
    session->inputSurface((*source)->uuid(), [&](std::shared_ptr<Surface> surface) {
        ++replies;
        EXPECT_FALSE(surface);
    });
    session->openOutput("After", 16, 16, [&](std::optional<std::string> id, std::shared_ptr<Surface> surface, bool hasClients) {
        ++replies;
        EXPECT_FALSE(id || surface || hasClients);
    });
    session->publishOutput(*identifier, [&](bool hasClients) {
        ++replies;
        EXPECT_FALSE(hasClients);
    });
    session->outputHasClients(*identifier, [&](bool hasClients) {
        ++replies;
        EXPECT_FALSE(hasClients);
    });
    session->requireBridgeBuild(42, [&] { ++replies; });
    RingReply outputRing, inputRing;
    session->outputRing(*identifier, outputRing.function());
    session->inputRing((*source)->uuid(), inputRing.function());
    session->stopInput((*source)->uuid());
    session->closeOutput(*identifier);
    dispatch::drainMain();
    EXPECT_EQ(replies, 6);
    EXPECT_FALSE(outputRing.handles);
    EXPECT_FALSE(inputRing.handles);
    EXPECT_EQ(serversNamed("After").size(), 0u);
}

// The connection has room for one list on its way: a list asked for again before the last one is
// written waits for it, and then gets the list as it is by then. Other requests are answered
// meanwhile, and stop() answers a list that still waits.
TEST_F(BridgeSessionTest, AListAskedForAgainBeforeTheLastIsWrittenWaitsAndThenGetsTheListOfThatTime)
{
    std::vector<dispatch::Work> onceWritten; // what the session asked to run once its replies are written
    session = std::make_shared<BridgeSession>(std::make_shared<BridgeUpdateLauncher>(m_runtime.path() / "Missing.app", std::nullopt),
        [&](dispatch::Work then) { onceWritten.push_back(std::move(then)); });
    std::vector<std::string> lists;
    for (int i = 0; i < 3; ++i) {
        session->sources([&](ipc::Data data) {
            lists.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
        });
    }
    bool otherAnswered = false;
    session->outputHasClients("unknown", [&](bool) { otherAnswered = true; });
    dispatch::drainMain();
    EXPECT_EQ(lists, std::vector<std::string> { "[]" });
    EXPECT_TRUE(otherAnswered);
    ASSERT_EQ(onceWritten.size(), 1u);

    auto source = framesharing::FrameServer::create("Later");
    ASSERT_TRUE(source);
    std::exchange(onceWritten, {}).front()();
    dispatch::drainMain();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_NE(lists[1].find((*source)->uuid()), std::string::npos) << lists[1];
    ASSERT_EQ(onceWritten.size(), 1u) << "the third list did not wait for the second";

    stopSession();
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[2], "");
}

TEST_F(BridgeSessionTest, ARequestWhoseSessionIsGoneGetsTheNeutralReply)
{
    int replies = 0;
    session->openOutput("Orphan", 16, 16, [&](std::optional<std::string> id, std::shared_ptr<Surface>, bool) {
        ++replies;
        EXPECT_FALSE(id);
    });
    session.reset();
    dispatch::drainMain();
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(serversNamed("Orphan").size(), 0u);
}

} // namespace
} // namespace kestrow
