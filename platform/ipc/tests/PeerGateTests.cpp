// A peer's check in flight: the verdict reaches the connection's queue once, a gate dropped
// before its check has started closes the peer's descriptors at once, not when its turn comes,
// one dropped during its check asks the check to stop, and one user's checks take turns.

#include "platform/dispatch/ConcurrentQueue.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/Limits.hpp"
#include "platform/ipc/PeerGate.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

namespace kestrow::ipc {
namespace {

using namespace std::chrono_literals;

// A peer whose descriptors are one end of socket pairs: the other ends, kept here, hang up once
// the peer's are closed.
struct ObservedPeer {
    PeerProcess peer;
    OwnedFd pidfdFarEnd;
    OwnedFd executableFarEnd;

    // Plain sockets take the place of the pidfd and the executable, since these tests only ask
    // whether the descriptors are valid and when they close.
    static ObservedPeer make()
    {
        ObservedPeer made;
        auto pidfd = system::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto executable = system::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A fatal ASSERT cannot be used here, as it needs a function that returns void.
        EXPECT_TRUE(pidfd && executable);
        made.peer.pid = ::getpid();
        made.peer.uid = ::geteuid();
        made.peer.pidfd = std::move(pidfd->first);
        made.peer.executable = std::move(executable->first);
        made.pidfdFarEnd = std::move(pidfd->second);
        made.executableFarEnd = std::move(executable->second);
        return made;
    }

    // Waits at most the given milliseconds for the other end to hang up; 0 only looks. POLLHUP is
    // tested by itself because poll would also return 1 for mere readable data.
    static bool closed(const OwnedFd& farEnd, int timeoutMs)
    {
        pollfd entry { farEnd.get(), POLLIN, 0 };
        return ::poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLHUP);
    }

    // The timeout applies to each descriptor in turn, so the whole wait can take twice as long.
    bool bothClosed(int timeoutMs = 0) const
    {
        return closed(pidfdFarEnd, timeoutMs) && closed(executableFarEnd, timeoutMs);
    }
};

class PeerGateTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::SerialQueue> connectionQueue = *dispatch::SerialQueue::create("test.connection");
    std::shared_ptr<dispatch::SerialQueue> checkQueue = *dispatch::SerialQueue::create("test.checks");

    // Holds the check queue until the returned promise is set: checks started meanwhile wait.
    std::promise<void> occupyCheckQueue()
    {
        std::promise<void> release;
        std::promise<void> occupied;
        // The block holds its own share of the future's state, so the promise can be moved out to
        // the caller. If a test ends early and drops the promise unset, the wait ends too and the
        // queue is not left blocked.
        checkQueue->async([held = release.get_future().share(), &occupied] {
            occupied.set_value();
            held.wait();
        });
        // Returns only once the block is running, so a check started afterwards is sure to queue
        // behind it. It also keeps the local promise in place until the block has signalled.
        occupied.get_future().wait();
        return release;
    }
};

TEST_F(PeerGateTest, TheVerdictComesOnceOnTheConnectionsQueueWithThePeerSeenByTheVerifier)
{
    for (bool verdict : { true, false }) {
        auto observed = ObservedPeer::make();
        std::promise<std::pair<bool, bool>> reached;
        bool verifierSawThePeer = false;
        auto gate = PeerGate::start(std::move(observed.peer), "requirement",
            [&](const PeerProcess& peer, const std::string& requirement, std::stop_token) {
                verifierSawThePeer = peer.pidfd.valid() && peer.executable.valid() && requirement == "requirement";
                return verdict;
            },
            connectionQueue, [&, queue = connectionQueue](bool passed) { reached.set_value({ passed, queue->isCurrent() }); },
            checkQueue);
        auto [passed, onConnectionQueue] = reached.get_future().get();
        EXPECT_EQ(passed, verdict);
        EXPECT_TRUE(onConnectionQueue);
        EXPECT_TRUE(verifierSawThePeer);
        EXPECT_TRUE(observed.bothClosed(10'000)) << "the check kept the peer's descriptors";
    }
}

TEST_F(PeerGateTest, AGateDroppedBeforeItsCheckStartsClosesThePeersDescriptorsAtOnce)
{
    auto release = occupyCheckQueue();
    auto observed = ObservedPeer::make();
    std::atomic<bool> verified = false, verdictCame = false;
    auto gate = PeerGate::start(std::move(observed.peer), "requirement",
        [&](const PeerProcess&, const std::string&, std::stop_token) { return verified = true; }, connectionQueue,
        [&](bool) { verdictCame = true; }, checkQueue);
    EXPECT_FALSE(observed.bothClosed());
    gate.reset();
    EXPECT_TRUE(observed.bothClosed()) << "a dropped gate's peer waits for its turn with its descriptors open";

    release.set_value();
    std::promise<void> checksDone;
    checkQueue->async([&] { checksDone.set_value(); });
    checksDone.get_future().wait();
    std::promise<void> connectionDone;
    connectionQueue->async([&] { connectionDone.set_value(); });
    connectionDone.get_future().wait();
    EXPECT_FALSE(verified);
    EXPECT_FALSE(verdictCame);
}

TEST_F(PeerGateTest, AGateDroppedDuringItsCheckGetsNoVerdictAndThePeerIsClosedWhenTheCheckReturns)
{
    auto observed = ObservedPeer::make();
    std::promise<void> checking, finish;
    std::atomic<bool> verdictCame = false;
    auto gate = PeerGate::start(std::move(observed.peer), "requirement",
        [&, finishing = finish.get_future().share()](const PeerProcess&, const std::string&, std::stop_token) {
            checking.set_value();
            finishing.wait();
            return true;
        },
        connectionQueue, [&](bool) { verdictCame = true; }, checkQueue);
    checking.get_future().wait();
    gate.reset();
    EXPECT_FALSE(observed.bothClosed()) << "the check in progress lost its peer";
    finish.set_value();
    EXPECT_TRUE(observed.bothClosed(10'000));
    std::promise<void> connectionDone;
    connectionQueue->async([&] { connectionDone.set_value(); });
    connectionDone.get_future().wait();
    EXPECT_FALSE(verdictCame);
}

TEST_F(PeerGateTest, AGateDroppedDuringItsCheckAsksTheCheckToStop)
{
    auto observed = ObservedPeer::make();
    std::promise<void> checking;
    std::promise<bool> stopSeen;
    auto gate = PeerGate::start(std::move(observed.peer), "requirement",
        [&](const PeerProcess&, const std::string&, std::stop_token stop) {
            checking.set_value();
            // Woken by the request to stop, or given up on after a generous deadline.
            std::mutex mutex;
            std::condition_variable_any stopped;
            std::unique_lock lock(mutex);
            stopped.wait_for(lock, stop, 10s, [] { return false; });
            stopSeen.set_value(stop.stop_requested());
            return true;
        },
        connectionQueue, [](bool) { }, checkQueue);
    checking.get_future().wait();
    gate.reset();
    EXPECT_TRUE(stopSeen.get_future().get()) << "a check nobody waits for any more went on";
}

// A crowd of one user's peers cannot take more than a few of the checking threads at once: the
// rest wait for a turn, and every one of them gets its verdict.
TEST_F(PeerGateTest, OneUsersChecksRunAFewAtATimeAndEveryOneGetsItsTurn)
{
    constexpr size_t crowd = maxConcurrentChecksPerUser + 3;
    auto wideQueue = std::make_shared<dispatch::ConcurrentQueue>("test.wide-checks", crowd);
    std::mutex mutex;
    std::condition_variable changed;
    size_t running = 0, mostAtOnce = 0, verdicts = 0;
    bool released = false;
    std::vector<std::unique_ptr<PeerGate>> gates;
    std::vector<ObservedPeer> peers;
    for (size_t i = 0; i < crowd; ++i) {
        peers.push_back(ObservedPeer::make());
        gates.push_back(PeerGate::start(std::move(peers.back().peer), "requirement",
            [&](const PeerProcess&, const std::string&, std::stop_token) {
                std::unique_lock lock(mutex);
                mostAtOnce = std::max(mostAtOnce, ++running);
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
                --running;
                return true;
            },
            connectionQueue,
            [&](bool) {
                std::lock_guard lock(mutex);
                ++verdicts;
                changed.notify_all();
            },
            wideQueue));
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running >= maxConcurrentChecksPerUser; }));
    // The others could start now if nothing held them back; give them the moment it takes. A
    // bounded wait on purpose: what is checked is that nothing more happens.
    EXPECT_FALSE(changed.wait_for(lock, 100ms, [&] { return running > maxConcurrentChecksPerUser; }));
    released = true;
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return verdicts == crowd; }));
    EXPECT_EQ(mostAtOnce, maxConcurrentChecksPerUser);
}

} // namespace
} // namespace kestrow::ipc
