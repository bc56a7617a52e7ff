/*
 * Runs a repeating timer through the same cases on a serial queue with its own thread and on a
 * process-wide concurrent one. Each test picks its queue by its string parameter, and its handler
 * reports what it saw through atomics and promises. Where a stray run has to be ruled out, the
 * test cancels first, then lets a delayed fence pass through the queue before it checks.
 */
#include "platform/dispatch/ConcurrentQueue.hpp"
#include "platform/dispatch/QueueThread.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/Timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace kestrow::dispatch;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<Queue> queueFor(const std::string& kind)
{
    if (kind == "serial")
        return *SerialQueue::create("timer");
    return globalQueue(QualityOfService::utility);
}

// Waits until work already queued ahead on a serial queue has run, and some delayed runs had
// their chance: a fence, not a timing assumption.
void settle(const std::shared_ptr<Queue>& queue)
{
    std::promise<void> done;
    // Capturing the promise by reference works because this function blocks until the work has
    // run. 20 ms leaves room for many of the 1 ms intervals used by the tests that call this.
    queue->asyncAfter(20ms, [&] { done.set_value(); });
    done.get_future().wait();
}

class TimerTest : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(TimerTest, RepeatsWithoutEverOverlappingItself)
{
    auto queue = queueFor(GetParam());
    // Shared with the handler: a run that began before the timer was dropped may still finish
    // after the test.
    struct Observed {
        std::atomic<int> running { 0 };
        std::atomic<int> runs { 0 };
        std::atomic<bool> overlapped { false };
        std::promise<void> fiveRuns;
    };
    auto observed = std::make_shared<Observed>();
    auto fiveRuns = observed->fiveRuns.get_future();
    auto timer = Timer::create(queue, 0ms, 1ms, [observed] {
        // fetch_add returns the value before the addition, so anything but 0 means another run is
        // still between here and the matching fetch_sub.
        if (observed->running.fetch_add(1) != 0)
            observed->overlapped = true;
        std::this_thread::sleep_for(3ms); // longer than the interval
        observed->running.fetch_sub(1);
        // Equality rather than "at least": runs may go on after the fifth, and a second
        // set_value() would throw.
        if (observed->runs.fetch_add(1) + 1 == 5)
            observed->fiveRuns.set_value();
    });
    ASSERT_EQ(fiveRuns.wait_for(10s), std::future_status::ready);
    timer.reset();
    EXPECT_FALSE(observed->overlapped);
}

TEST_P(TimerTest, AfterCancelReturnsTheHandlerNeverStartsAgain)
{
    auto queue = queueFor(GetParam());
    // Shared with the handler: a run that began before cancel may still finish after the test.
    struct Observed {
        std::atomic<bool> cancelReturned { false };
        std::atomic<bool> startedAfterCancel { false };
        std::atomic<int> runs { 0 };
    };
    auto observed = std::make_shared<Observed>();
    auto timer = Timer::create(queue, 0ms, 1ms, [observed] {
        if (observed->cancelReturned)
            observed->startedAfterCancel = true;
        observed->runs.fetch_add(1);
    });
    while (observed->runs.load() < 3)
        std::this_thread::yield();
    timer->cancel();
    observed->cancelReturned = true;
    settle(queue);
    EXPECT_FALSE(observed->startedAfterCancel);
}

TEST_P(TimerTest, CancellingFromInsideTheHandlerStopsItWithoutDeadlock)
{
    auto queue = queueFor(GetParam());
    std::atomic<int> runs { 0 };
    std::unique_ptr<Timer> timer;
    std::promise<void> cancelled;
    std::atomic<bool> armed { false };
    timer = Timer::create(queue, 1ms, 1ms, [&] {
        // The first run can start on another thread before create()'s result has been assigned to
        // timer, so it waits here until the pointer is usable.
        while (!armed)
            std::this_thread::yield();
        if (runs.fetch_add(1) == 0) {
            timer->cancel();
            cancelled.set_value();
        }
    });
    armed = true;
    ASSERT_EQ(cancelled.get_future().wait_for(10s), std::future_status::ready);
    settle(queue);
    EXPECT_EQ(runs.load(), 1);
}

TEST_P(TimerTest, DroppingTheTimerReleasesItsHandler)
{
    auto queue = queueFor(GetParam());
    auto token = std::make_shared<int>(0);
    // With an hour to go the handler never runs here, so the count drops back to 1 only if the run
    // still pending in the queue doesn't keep the handler alive.
    auto timer = Timer::create(queue, 1h, 1h, [token] {});
    timer.reset();
    EXPECT_EQ(token.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(OnSerialAndConcurrentQueues, TimerTest, ::testing::Values("serial", "concurrent"));
