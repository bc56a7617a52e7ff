/*
 * Gives the client tests their surroundings and lets the test thread run main-queue work while it
 * waits. Setup goes from the private session through the descriptor count to the service, and
 * teardown runs the other way, so what a test opens falls inside the counted span. Clients report
 * through the main queue, so the recorded calls grow only while a test serves that queue.
 */
#include "kit/testing/BridgeClientTest.hpp"

#include "kit/BridgeSourceList.hpp"
#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/dispatch/QueueThread.hpp"

#include <poll.h>
#include <thread>

namespace kestrow::testing {

using namespace std::chrono_literals;

// GoogleTest finds this by argument-dependent lookup for its failure messages; uuids A and B while
// connected print as ([A, B], true).
void PrintTo(const SourcesCall& call, std::ostream* stream)
{
    *stream << "([";
    for (size_t i = 0; i < call.uuids.size(); ++i)
        *stream << (i ? ", " : "") << call.uuids[i];
    *stream << "], " << (call.connected ? "true" : "false") << ")";
}

bool mainQueueHasWork()
{
    pollfd descriptor { dispatch::mainQueueEventFd(), POLLIN, 0 };
    return ::poll(&descriptor, 1, 0) > 0;
}

bool serveMainQueueUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        dispatch::drainMain();
        // Tested after draining and before the clock, so it is checked at least once, even with a
        // zero timeout.
        if (condition())
            return true;
        // Rounds down to whole milliseconds, so with 0.4 ms left this gives 0 and the wait ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return false;
        // Wake for main-queue work, and at least every few milliseconds for conditions that other
        // threads make true.
        pollfd descriptor { dispatch::mainQueueEventFd(), POLLIN, 0 };
        ::poll(&descriptor, 1, int(std::min(left, 5ms).count()));
    }
}

void serveMainQueueFor(std::chrono::milliseconds duration)
{
    serveMainQueueUntil([] { return false; }, duration);
}

ipc::Data sourceList(const std::vector<std::string>& uuids)
{
    std::vector<BridgeSource> sources;
    // The uuid A gives the server name Server A, so different uuids also differ by name.
    for (const auto& uuid : uuids)
        sources.push_back({ uuid, "Tests", "Server " + uuid });
    return BridgeSourceList::encode(sources);
}

void BridgeClientTest::SetUp()
{
    m_session.emplace(std::filesystem::path(KESTROW_DEV_IDENTITY_DIR) / "ca.pem");
    // The main queue's descriptors live as long as the process; make them before the count.
    dispatch::mainQueueEventFd();
    FdLeakCheckedTest::SetUp();
    service = ScriptableBridgeService::create(configuration().serviceName());
    ASSERT_TRUE(service);
}

void BridgeClientTest::TearDown()
{
    service.reset();
    heldSources.clear();
    heldSurfaces.clear();
    // Work still queued for clients that are gone finds them gone.
    dispatch::drainMain();
    // Connection threads end in their own time, so this wait comes before the descriptor check
    // that follows.
    EXPECT_TRUE(eventually([] { return dispatch::liveQueueThreads() == 0; })) << "connection threads still running";
    FdLeakCheckedTest::TearDown();
    m_session.reset();
}

BridgeConfiguration BridgeClientTest::configuration(std::optional<int64_t> minimumBuild)
{
    return BridgeConfiguration(KESTROW_APP_GROUP, KESTROW_TEAM_ID, KESTROW_SERVICE_BUNDLE_ID, minimumBuild);
}

std::shared_ptr<BridgeClient> BridgeClientTest::makeClient(std::optional<int64_t> minimumBuild,
    BridgeClient::CanConnect canConnect)
{
    if (!canConnect)
        canConnect = [] { return true; };
    auto client = BridgeClient::create(configuration(minimumBuild), std::move(canConnect));
    // The callback holds the fixture by plain pointer, so the client must not outlive it.
    client->onSources = [this](std::vector<BridgeSource> sources, bool connected) {
        SourcesCall call { {}, connected };
        for (const auto& source : sources)
            call.uuids.push_back(source.uuid);
        calls.push_back(std::move(call));
    };
    return client;
}

bool BridgeClientTest::waitForCalls(size_t count, std::chrono::milliseconds timeout)
{
    return serveMainQueueUntil([&] { return calls.size() >= count; }, timeout);
}

} // namespace kestrow::testing
