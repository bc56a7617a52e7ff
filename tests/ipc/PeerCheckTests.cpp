// A service connection whose peer is still being checked against a code-signing requirement: the
// check runs off the connection's queue, the connection takes in nothing meanwhile, and the verdict
// decides what becomes of what the peer sent. The listener is given a stand-in verifier that passes
// every peer, and holds the first check of each test until the test releases it, so the test knows
// for certain that the check is still in progress.

#include "platform/ipc/Limits.hpp"
#include "tests/ipc/IpcTestSupport.hpp"

#include <unistd.h>

using namespace kestrow;
using namespace kestrow::ipctest;
using ipc::pack;
using ipc::Values;

namespace {

class HeldPeerCheck {
public:
    // True once the first check has started; it waits for release().
    bool waitUntilHolding()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_started > 0; });
    }

    bool holding()
    {
        std::lock_guard lock(m_mutex);
        return m_started > 0 && !m_firstReturned;
    }

    // The descriptor of the pidfd the held check was given (still open while it waits).
    int heldPidfd()
    {
        std::lock_guard lock(m_mutex);
        return m_heldPidfd;
    }

    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_releasedFirst = true;
        }
        m_changed.notify_all();
    }

    // Who was checked against what, in the order the checks started.
    std::vector<std::pair<pid_t, std::string>> asked()
    {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

    // The verifier: passes every peer, the first only once released.
    bool check(const ipc::PeerProcess& peer, const std::string& requirement)
    {
        std::unique_lock lock(m_mutex);
        m_asked.emplace_back(peer.pid, requirement);
        if (m_started++ == 0) {
            m_heldPidfd = peer.pidfd.get();
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_releasedFirst; });
            m_firstReturned = true;
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_releasedFirst = false;
    size_t m_started = 0;
    bool m_firstReturned = false;
    int m_heldPidfd = -1;
    std::vector<std::pair<pid_t, std::string>> m_asked;
};

class PeerCheckTest : public IpcTest, public ::testing::WithParamInterface<ServiceLoop> {
protected:
    static constexpr const char* requirement = "identifier \"org.kestrow.tests.ipc-client\"";

    void SetUp() override
    {
        m_verifier = [held = m_held](const ipc::PeerProcess& peer, const std::string& requirement, std::stop_token) {
            return held->check(peer, requirement);
        };
        IpcTest::SetUp();
    }

    void TearDown() override
    {
        gate.release(); // in case a test failed while the check was held
        IpcTest::TearDown();
    }

    void startService()
    {
        m_delegate->requirement = requirement;
        IpcTest::startService(GetParam());
    }

    std::shared_ptr<ipc::Connection> serviceSide(size_t index)
    {
        std::lock_guard lock(m_delegate->mutex);
        return index < m_delegate->connections.size() ? m_delegate->connections[index].lock() : nullptr;
    }

    // Shared with the verifier, which a check may still run after the test.
    std::shared_ptr<HeldPeerCheck> m_held = std::make_shared<HeldPeerCheck>();
    HeldPeerCheck& gate = *m_held;
};

} // namespace

TEST_P(PeerCheckTest, AConnectionWhosePeerIsStillBeingCheckedHoldsUpNoOtherConnection)
{
    startService();
    auto slow = connect();
    slow->resume();
    proxyOf(slow)->send(echo, pack(std::string("slow")), [this](Values) { recorder.add("slow reply"); });
    ASSERT_TRUE(gate.waitUntilHolding());

    auto other = connect();
    other->resume();
    EXPECT_TRUE(roundTrip(*proxyOf(other))) << "the other connection waited for the held check";
    EXPECT_TRUE(gate.holding());
    EXPECT_EQ(recorder.count("slow reply"), 0u);

    gate.release();
    EXPECT_TRUE(recorder.waitForCount("slow reply", 1));
    EXPECT_EQ(gate.asked(), (std::vector<std::pair<pid_t, std::string>> { { ::getpid(), requirement }, { ::getpid(), requirement } }));
}

TEST_P(PeerCheckTest, WhatThePeerSentRightBehindItsHelloIsDeliveredInOrderOnceItHasPassed)
{
    startService();
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    for (int i = 0; i < 20; ++i) {
        proxy->send(note, pack(i));
        proxy->send(echo, pack(std::to_string(i)),
            [this](Values values) { recorder.add(*std::get<std::optional<std::string>>(values[0])); });
    }
    proxy->send(notes, {}, ipc::replyHandler<int64_t>([this](int64_t count) { recorder.add("notes " + std::to_string(count)); }));
    ASSERT_TRUE(gate.waitUntilHolding());
    EXPECT_EQ(serviceSide(0)->processIdentifier(), 0) << "known before the peer has passed";
    EXPECT_EQ(m_delegate->service(0)->invocations(), 0u);

    gate.release();
    ASSERT_TRUE(recorder.waitForCount("notes 20", 1)); // -1 had a note come out of order
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back(std::to_string(i));
    expected.push_back("notes 20");
    EXPECT_EQ(recorder.events(), expected);
    EXPECT_EQ(serviceSide(0)->processIdentifier(), ::getpid());
    EXPECT_EQ(recorder.count("error"), 0u);
}

TEST_P(PeerCheckTest, OnceThePeerHasPassedWhatItSentMeanwhileIsStillTakenInOnlyUpToTheBoundOfUnansweredRequests)
{
    startService();
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    for (size_t i = 0; i < 2 * ipc::maxUnansweredRequests; ++i)
        proxy->send(hold, {}, [this](Values) { recorder.add("reply"); });
    ASSERT_TRUE(gate.waitUntilHolding());

    gate.release();
    auto service = m_delegate->service(0);
    ASSERT_TRUE(eventually([&] { return service->heldReplies() == ipc::maxUnansweredRequests; }));
    // Nothing more is taken in while they stay unanswered. (A short look: the absence of events.)
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(service->invocations(), ipc::maxUnansweredRequests);

    service->releaseHeldReplies();
    ASSERT_TRUE(eventually([&] { return service->heldReplies() == ipc::maxUnansweredRequests; }));
    service->releaseHeldReplies();
    EXPECT_TRUE(recorder.waitForCount("reply", 2 * ipc::maxUnansweredRequests));
}

TEST_P(PeerCheckTest, InvalidatingWhileThePeerIsBeingCheckedDeliversNothingAndEndsOnce)
{
    startService();
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    proxy->send(note, pack(0));
    proxy->send(echo, pack(std::string("x")), [this](Values) { recorder.add("reply"); });
    ASSERT_TRUE(gate.waitUntilHolding());

    serviceSide(0)->invalidate();
    ASSERT_TRUE(m_delegate->recorder.waitForCount("service invalidated", 1));
    ASSERT_TRUE(recorder.waitForCount("invalidated", 1));
    // Ended while its check still runs: once the check is back, neither the connection nor the
    // peer's pidfd stays behind.
    int pidfd = gate.heldPidfd();
    gate.release();
    EXPECT_TRUE(eventually([&] { return m_delegate->liveConnections() == 0; }));
    EXPECT_TRUE(eventually([&] { return !kestrow::testing::openFileDescriptors().contains(pidfd); }))
        << "the check of an ended connection kept the peer's pidfd";

    EXPECT_EQ(m_delegate->service(0)->invocations(), 0u);
    EXPECT_EQ(m_delegate->recorder.count("service invalidated"), 1u);
    EXPECT_EQ(recorder.count("reply"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Service, PeerCheckTest, bothServiceLoops(), serviceLoopName);
