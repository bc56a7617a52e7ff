// A session in this process, its main queue drained by the test thread: what a request gets once
// the session has been stopped, and when a list asked for again is answered.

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
#include <string>
#include <thread>

namespace kestrow {
namespace {

class BridgeSessionTest : public testing::FdLeakCheckedTest {
protected:
    void SetUp() override
    {
        ::setenv("XDG_RUNTIME_DIR", m_runtime.path().c_str(), 1);
        dispatch::mainQueue(); // made once for the process: not a leak
        FdLeakCheckedTest::SetUp();
    }

    void TearDown() override
    {
        session.reset();
        // The frame-sharing queue's thread ends by itself once its last server or client is gone.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (dispatch::liveQueueThreads() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        FdLeakCheckedTest::TearDown();
    }

    void stopSession()
    {
        dispatch::mainQueue()->async([session = session] { session->stop(); });
        dispatch::drainMain();
    }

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
    auto source = framesharing::FrameServer::create("Source");
    ASSERT_TRUE(source);

    stopSession();
    EXPECT_EQ(serversNamed("Before"), 0u);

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
    EXPECT_EQ(serversNamed("Orphan"), 0u);
}

} // namespace
} // namespace kestrow
