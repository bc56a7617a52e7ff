/*
 * Exercises serial queues, on their own thread or on a shared loop, together with work items, the
 * global concurrent queues and the main queue. Work runs on real threads and reports back through
 * promises, latches and atomics; most waits have a time limit, so that a lost item fails a check
 * instead of hanging the run. The fixtures let the threads behind the queues end before the base
 * class's teardown runs.
 */
#include "platform/dispatch/ConcurrentQueue.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/dispatch/QueueThread.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/WorkItem.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <numeric>
#include <poll.h>
#include <sys/epoll.h>
#include <thread>
#include <vector>

using namespace kestrow;
using namespace kestrow::dispatch;
using namespace std::chrono_literals;

using kestrow::testing::eventually;

namespace {

class SerialQueueTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    void TearDown() override
    {
        // Queue threads end by themselves once dropped; their loops close their descriptors then.
        EXPECT_TRUE(eventually([] { return liveQueueThreads() == 0; }));
        FdLeakCheckedTest::TearDown();
    }
};

// One loop served by a thread of the test, for queues that share it.
class SharedLoopTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    void SetUp() override
    {
        FdLeakCheckedTest::SetUp();
        auto created = EventLoop::create();
        ASSERT_TRUE(created);
        loop = *created;
        // The thread captures its own reference to the loop, so it does not read the fixture's
        // member while the test uses it.
        server = std::thread([loop = loop] { loop->run(); });
    }
    void TearDown() override
    {
        // Closing comes first because it makes run return; without it the join would wait forever.
        // The fixture's reference goes before the base teardown, which follows last.
        loop->close();
        server.join();
        loop.reset();
        FdLeakCheckedTest::TearDown();
    }
    // Waits until everything queue had before has run.
    static bool fence(Queue& queue)
    {
        // Shared with the queued work, which may still run after this call has timed out and
        // returned.
        auto done = std::make_shared<std::promise<void>>();
        queue.async([done] { done->set_value(); });
        return done->get_future().wait_for(10s) == std::future_status::ready;
    }

    std::shared_ptr<EventLoop> loop;
    std::thread server;
};

} // namespace

TEST_F(SharedLoopTest, QueuesOnOneLoopKeepTheirOwnOrderAndEachIsCurrentOnlyInItsOwnWork)
{
    auto a = SerialQueue::createOnLoop(loop);
    auto b = SerialQueue::createOnLoop(loop);
    auto pair = system::socketpair(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_TRUE(pair);
    // Plain vectors: only the loop's thread appends to them, and the test reads them after both
    // fences have returned.
    std::vector<int> orderA, orderB;
    std::atomic<bool> misplaced { false };
    std::atomic<bool> handled { false };
    // While one queue's work runs, the loop and that queue must be current and the other queue
    // must not, although all three share the thread.
    auto check = [&](SerialQueue& self, SerialQueue& other) {
        if (!self.isCurrent() || other.isCurrent() || !loop->isCurrent())
            misplaced = true;
    };
    ASSERT_TRUE(a->watch(pair->first.get(), EPOLLIN, [&](uint32_t) {
        check(*a, *b);
        char byte;
        // Handlers are level-triggered, so a byte left unread would bring the handler back again
        // and again.
        EXPECT_EQ(::read(pair->first.get(), &byte, 1), 1);
        handled = true;
    }));
    for (int i = 0; i < 200; ++i) {
        a->async([&, i] {
            check(*a, *b);
            orderA.push_back(i);
            // Handed from one queue to the other on the same thread: runs after this item returns.
            b->async([&, i] {
                check(*b, *a);
                orderB.push_back(i);
            });
        });
    }
    ASSERT_EQ(::write(pair->second.get(), "x", 1), 1);
    // Read before the submission, so the measured time includes the whole delay.
    auto start = std::chrono::steady_clock::now();
    std::promise<std::chrono::steady_clock::duration> delayed;
    b->asyncAfter(20ms, [&] { delayed.set_value(std::chrono::steady_clock::now() - start); });
    auto delay = delayed.get_future();
    ASSERT_EQ(delay.wait_for(10s), std::future_status::ready);
    EXPECT_GE(delay.get(), 20ms);
    // The order matters: once a's fence has run, all 200 items of a have handed their item to b,
    // so b's fence queues behind those 200. Fencing b first could let its fence overtake items not
    // yet handed over.
    ASSERT_TRUE(fence(*a));
    ASSERT_TRUE(fence(*b));
    // The fences order queued work only; the descriptor's report comes from the loop separately,
    // so it is waited for on its own.
    EXPECT_TRUE(eventually([&] { return handled.load(); }));
    EXPECT_FALSE(misplaced);
    std::vector<int> expected(200);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(orderA, expected);
    EXPECT_EQ(orderB, expected);
    EXPECT_FALSE(a->isCurrent());
    // Done by hand while the descriptor is still open: pair is declared after a, so it would be
    // destroyed before the queue that watches it.
    a->unwatch(pair->first.get());
}

TEST_F(SharedLoopTest, AQueueDroppedFromItsOwnWorkReleasesWhatWaitedAndLeavesTheLoopToTheOthers)
{
    auto a = SerialQueue::createOnLoop(loop);
    auto b = SerialQueue::createOnLoop(loop);
    auto pair = system::socketpair(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_TRUE(pair);
    auto token = std::make_shared<int>(0);
    std::atomic<bool> laterRan { false };
    std::latch holding(1);
    ASSERT_TRUE(a->watch(pair->first.get(), EPOLLIN, [&, token](uint32_t) { laterRan = true; }));
    // Holds the loop's thread until everything below is submitted. This also keeps the reset in
    // the next item from running while the test thread still uses a.
    a->async([&] { holding.wait(); });
    // Captures the test's pointer by reference, so the last reference goes inside the queue's own
    // work and the destructor closes the queue on the loop's thread.
    a->async([&a] { a.reset(); });
    a->async([&, token] { laterRan = true; });
    a->asyncAfter(1h, [&, token] { laterRan = true; });
    holding.count_down();
    // Released at once, not at the hour's end; the watch is gone with the queue.
    EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }));
    ASSERT_EQ(::write(pair->second.get(), "x", 1), 1);
    // The first fence may be served by a turn of the loop that began before the write; the second
    // gives a stray report another chance to show.
    ASSERT_TRUE(fence(*b));
    ASSERT_TRUE(fence(*b));
    EXPECT_FALSE(laterRan);
}

TEST_F(SerialQueueTest, RunsWorkOneAtATimeInSubmissionOrderOnItsOwnThread)
{
    auto queue = SerialQueue::create("test");
    ASSERT_TRUE(queue);
    std::vector<int> order;
    std::atomic<int> running { 0 };
    std::atomic<bool> overlapped { false };
    std::promise<void> done;
    for (int i = 0; i < 1000; ++i) {
        (*queue)->async([&, i] {
            // The count is non-zero here only if another item is between its add and its subtract,
            // that is, if two items overlap.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    (*queue)->async([&, queue = *queue] {
        EXPECT_TRUE(queue->isCurrent());
        done.set_value();
    });
    // The reporting item was queued last, so once it has run the 1000 items before it are done and
    // order can be read without a lock.
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_FALSE((*queue)->isCurrent());
}

TEST_F(SerialQueueTest, DelayedWorkRunsInDeadlineOrderAndNotBeforeItsDelay)
{
    auto queue = SerialQueue::create("test");
    ASSERT_TRUE(queue);
    std::vector<int> order;
    std::promise<void> done;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAt {};
    (*queue)->asyncAfter(30ms, [&] {
        // Submitted first but due last: plain submission order would give 2, 1, 0. Being the last
        // one due, it also signals the end.
        order.push_back(2);
        done.set_value();
    });
    (*queue)->asyncAfter(10ms, [&] {
        firstAt = std::chrono::steady_clock::now() - start;
        order.push_back(1);
    });
    (*queue)->async([&] { order.push_back(0); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2 }));
    EXPECT_GE(firstAt, 10ms);
}

TEST_F(SerialQueueTest, DroppingTheQueueFromItsOwnWorkNeitherDeadlocksNorRunsLaterWork)
{
    auto created = SerialQueue::create("test");
    ASSERT_TRUE(created);
    // Moved out of the result, so that this is the only reference and the reset below really ends
    // the queue.
    std::shared_ptr<SerialQueue> queue = std::move(*created);
    std::atomic<bool> laterRan { false };
    // Keeps the queue busy until all four items are submitted, so the reset cannot run while this
    // thread still uses the pointer.
    std::latch holding(1);
    queue->async([&] { holding.wait(); });
    queue->async([&queue] { queue.reset(); });
    queue->async([&] { laterRan = true; });
    // A delay this short would come due during the test if the queue's thread lived on.
    queue->asyncAfter(1ms, [&] { laterRan = true; });
    holding.count_down();
    // Once the thread has ended nothing can set laterRan any more, so the check after this is
    // final.
    EXPECT_TRUE(eventually([] { return liveQueueThreads() == 0; }));
    EXPECT_FALSE(laterRan);
}

TEST_F(SerialQueueTest, AWorkItemCancelledBeforeItStartsNeverRunsAndReleasesItsWork)
{
    auto queue = SerialQueue::create("test");
    ASSERT_TRUE(queue);
    auto token = std::make_shared<int>(0);
    std::atomic<bool> cancelledRan { false };
    std::atomic<bool> keptRan { false };
    auto cancelled = WorkItem::create([&, token] { cancelledRan = true; });
    auto kept = WorkItem::create([&] { keptRan = true; });
    // Blocks the queue so that the cancel surely comes before the item's turn.
    std::latch holding(1);
    (*queue)->async([&] { holding.wait(); });
    (*queue)->async(cancelled);
    (*queue)->asyncAfter(1ms, kept);
    cancelled->cancel();
    holding.count_down();
    // The cancel released the function on this thread, although the item itself is still held here
    // and perhaps in the queue.
    EXPECT_EQ(token.use_count(), 1);
    ASSERT_TRUE(eventually([&] { return keptRan.load(); }));
    // A last item behind the cancelled one: when it runs, the cancelled item's turn has passed, so
    // its flag is settled.
    std::promise<void> done;
    (*queue)->async([&] { done.set_value(); });
    done.get_future().wait();
    EXPECT_FALSE(cancelledRan);
    EXPECT_TRUE(cancelled->isCancelled());
}

TEST(WorkItemTest, RunsAtMostOnce)
{
    int runs = 0;
    auto item = WorkItem::create([&] { ++runs; });
    // Moves the function out of the item, which leaves the second call nothing to run.
    item->perform();
    item->perform();
    EXPECT_EQ(runs, 1);
}

TEST(GlobalQueueTest, RunsWorkSideBySide)
{
    // Two items that each wait for the other can only finish on a concurrent queue.
    for (auto quality : { QualityOfService::utility, QualityOfService::standard }) {
        std::latch both(2);
        std::promise<void> first, second;
        auto queue = globalQueue(quality);
        queue->async([&] {
            both.arrive_and_wait();
            first.set_value();
        });
        queue->async([&] {
            EXPECT_TRUE(globalQueue(quality)->isCurrent());
            both.arrive_and_wait();
            second.set_value();
        });
        // Both items capture this iteration's locals by reference, so both must report before the
        // iteration ends.
        ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
        ASSERT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
    }
}

TEST(GlobalQueueTest, DelayedWorkRunsAfterItsDelay)
{
    // The item sends its own clock reading, so the time this thread takes to wake up does not
    // count towards the delay.
    std::promise<std::chrono::steady_clock::time_point> ran;
    auto start = std::chrono::steady_clock::now();
    globalQueue(QualityOfService::standard)->asyncAfter(20ms, [&] { ran.set_value(std::chrono::steady_clock::now()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_GE(future.get() - start, 20ms);
}

TEST(MainQueueTest, RunMainServesTheMainQueueUntilStopped)
{
    std::vector<int> order;
    // Being on the thread that will serve the main queue is not enough: the queue is current only
    // while its work runs, hence the same check after runMain.
    EXPECT_FALSE(isMainQueue());
    mainQueue()->async([&] {
        assertMainQueue();
        order.push_back(1);
    });
    // The second item reaches the main queue from another thread and with a delay, so runMain has
    // to keep serving after the first one.
    globalQueue(QualityOfService::standard)->async([&] {
        mainQueue()->asyncAfter(5ms, [&] {
            order.push_back(2);
            stopMain();
        });
    });
    runMain();
    EXPECT_EQ(order, (std::vector<int> { 1, 2 }));
    EXPECT_FALSE(isMainQueue());
}

TEST(MainQueueTest, AnotherQueueOnTheMainLoopRunsThereButIsNotTheMainQueue)
{
    // Shares the main loop but has a state of its own, and the comparison of states in isCurrent
    // is what tells the two queues apart.
    auto other = SerialQueue::createOnLoop(mainEventLoop());
    std::vector<std::string> order;
    other->async([&] {
        EXPECT_FALSE(isMainQueue());
        EXPECT_TRUE(other->isCurrent());
        order.push_back("other");
        // Posted from inside other's work, so it runs on the same thread only after that item has
        // returned.
        mainQueue()->async([&] {
            EXPECT_TRUE(isMainQueue());
            EXPECT_FALSE(other->isCurrent());
            order.push_back("main");
            stopMain();
        });
    });
    runMain();
    EXPECT_EQ(order, (std::vector<std::string> { "other", "main" }));
}

TEST(MainQueueTest, AForeignEventLoopDrainsTheMainQueueWhenItsDescriptorIsReadable)
{
    // A plain bool is enough: the item that sets it runs inside drainMain, on this thread.
    bool ran = false;
    globalQueue(QualityOfService::standard)->async([&] {
        mainQueue()->async([&] {
            EXPECT_TRUE(isMainQueue());
            ran = true;
        });
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ran && std::chrono::steady_clock::now() < deadline) {
        // Each wait lasts at most a second, so the loop gets back to its ten-second deadline even
        // if the descriptor never becomes readable.
        pollfd pfd { mainQueueEventFd(), POLLIN, 0 };
        if (::poll(&pfd, 1, 1000) == 1)
            drainMain();
    }
    EXPECT_TRUE(ran);
}

TEST(MainQueueDeathTest, AssertingTheMainQueueElsewhereStopsTheProcess)
{
    // This style runs the death test in a freshly started process instead of a bare fork, which
    // matters because earlier tests may have left threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(assertMainQueue(), "");
}
