// A client may be dropped from any thread, even from inside its own callbacks: every callback holds
// it weakly, and its destruction waits for nothing (it only cancels the timer and invalidates the
// connection).

#include "kit/testing/BridgeClientTest.hpp"
#include "kit/testing/TestDevice.hpp"
#include "platform/surface/Surface.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <thread>

namespace kestrow {
namespace {

using namespace std::chrono_literals;
using testing::BridgeClientTest;
using testing::eventually;
using testing::serveMainQueueUntil;
using testing::sourceList;

using BridgeClientDestructionTest = BridgeClientTest;

TEST_F(BridgeClientDestructionTest, TheClientMayBeDroppedFromInsideOnSourcesWithAList)
{
    service->onSources([](BridgeServiceProtocol::SourcesReply& reply) { reply(sourceList({ "a" })); });
    auto client = makeClient();
    std::weak_ptr<BridgeClient> weakClient = client;
    int called = 0;
    client->onSources = [&](std::vector<BridgeSource>, bool) {
        ++called;
        client.reset();
    };
    client->start();
    ASSERT_TRUE(serveMainQueueUntil([&] { return called > 0; }));
    EXPECT_TRUE(eventually([&] { return weakClient.expired(); }));
    EXPECT_EQ(called, 1);
}

TEST_F(BridgeClientDestructionTest, TheClientMayBeDroppedFromInsideOnSourcesReportingALoss)
{
    service->onInputSurface([](const std::string&, BridgeServiceProtocol::SurfaceReply&) { });
    auto client = makeClient();
    std::weak_ptr<BridgeClient> weakClient = client;
    std::vector<bool> reports;
    client->onSources = [&](std::vector<BridgeSource>, bool connected) {
        reports.push_back(connected);
        client.reset();
    };
    client->inputTexture("source", testing::TestDevice::create(1));
    ASSERT_TRUE(service->waitForMessages(BridgeServiceProtocol::inputSurfaceSelector, 1));
    service->dropConnections();
    ASSERT_TRUE(serveMainQueueUntil([&] { return !reports.empty(); }));
    EXPECT_TRUE(eventually([&] { return weakClient.expired(); }));
    EXPECT_EQ(reports, std::vector<bool> { false });
}

// The timer's tick holds the client while it runs; here the application lets go during the tick
// (canConnect keeps the tick busy), so the client ends on the timer's own queue, and cancels the
// timer from inside its handler.
TEST_F(BridgeClientDestructionTest, TheClientMayEndOnItsTimersQueue)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool inTick = false;
    bool release = false;
    auto client = makeClient(std::nullopt, [&] {
        std::unique_lock lock(mutex);
        inTick = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return false;
    });
    std::weak_ptr<BridgeClient> weakClient = client;
    client->start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inTick; }));
    }
    client.reset();
    EXPECT_FALSE(weakClient.expired());
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    EXPECT_TRUE(eventually([&] { return weakClient.expired(); }));
}

// Requests, replies and ticks in flight on every queue while the application lets go from threads
// of its own: the last reference lands wherever it happens to, and nothing may wait for itself.
TEST_F(BridgeClientDestructionTest, TheClientMayBeDroppedFromAnyThreadWhileWorkIsInFlight)
{
    auto surface = *Surface::create(8, 8);
    service->onSources([](BridgeServiceProtocol::SourcesReply& reply) { reply(sourceList({ "source" })); });
    service->onInputSurface([surface](const std::string&, BridgeServiceProtocol::SurfaceReply& reply) { reply(surface); });
    auto device = testing::TestDevice::create(1);
    for (int round = 0; round < 20; ++round) {
        auto client = makeClient(1);
        std::weak_ptr<BridgeClient> weakClient = client;
        client->start();
        std::thread user([client, device]() mutable {
            for (int call = 0; call < 200; ++call)
                client->inputTexture("source", device);
            client.reset();
        });
        if (round % 2)
            service->dropConnections();
        client.reset();
        user.join();
        ASSERT_TRUE(serveMainQueueUntil([&] { return weakClient.expired(); })) << "round " << round;
    }
}

} // namespace
} // namespace kestrow
