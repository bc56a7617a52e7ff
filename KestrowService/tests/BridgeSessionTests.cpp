// A session in this process, its main queue drained by the test thread: what a request gets once
// the session has been stopped.

#include "KestrowService/BridgeSession.hpp"
#include "KestrowService/BridgeUpdateLauncher.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/dispatch/QueueThread.hpp"
#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameServer.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace kestrow {
namespace {

// Shared setup for tests that queue requests from the test thread. Nothing on the main queue runs
// until a test drains it, so each test decides the exact moment at which its requests are handled.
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

    // Counts the listed servers whose name entry equals the given name. A listing that fails
    // counts as 0.
    size_t serversNamed(const std::string& name)
    {
        auto servers = framesharing::Directory::servers();
        return servers ? std::ranges::count_if(*servers, [&](const auto& description) {
            return framesharing::stringEntry(description, framesharing::serverNameKey) == name;
        }) : 0;
    }

    testing::TemporaryDirectory m_runtime;
    // No host app: a build requirement can never open anything here.
    std::shared_ptr<BridgeSession> session = std::make_shared<BridgeSession>(
        std::make_shared<BridgeUpdateLauncher>(m_runtime.path() / "Missing.app", std::nullopt));
};

TEST_F(BridgeSessionTest, StopWithdrawsTheOutputsAndEveryLaterRequestGetsItsNeutralReplyOnce)
{
    std::optional<std::string> identifier;
    session->openOutput("Before", 16, 16, [&](auto id, auto, bool) { identifier = id; });
    dispatch::drainMain();
    ASSERT_TRUE(identifier);
    ASSERT_EQ(serversNamed("Before"), 1u);
    // A live server outside the session, so that the empty surface expected below is not just the
    // answer for an unknown identifier.
    auto source = framesharing::FrameServer::create("Source");
    ASSERT_TRUE(source);

    stopSession();
    EXPECT_EQ(serversNamed("Before"), 0u);

    // Six of the eight requests below take a callback and add one each. stopInput() and
    // closeOutput() take none, so they only have to be harmless after the stop. A count above 6
    // would reveal a reply given twice.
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
    session->stopInput((*source)->uuid());
    session->closeOutput(*identifier);
    dispatch::drainMain();
    EXPECT_EQ(replies, 6);
    EXPECT_EQ(serversNamed("After"), 0u);
}

// The request is queued while the session exists, but the fixture's reference is dropped before
// the drain. The callback must still run once, and no server may be left behind.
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
    EXPECT_EQ(serversNamed("Orphan"), 0u);
}

} // namespace
} // namespace kestrow
