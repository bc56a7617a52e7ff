/*
 * Repeats a handler as a chain of one-shot delayed submissions: create queues the first, and each
 * fire runs the handler and then queues the next. The Timer and the queued work share one state,
 * whose mutex settles whether a run or a cancel takes the handler. The handler itself runs with
 * that mutex released, so it may cancel its own timer.
 */
#include "platform/dispatch/Timer.hpp"

#include <chrono>

namespace kestrow::dispatch {

struct Timer::State {
    std::shared_ptr<Queue> queue;
    Duration interval;
    std::mutex mutex;
    std::function<void()> handler; // guarded by mutex; moved out while it runs
    bool cancelled = false;
    std::chrono::steady_clock::time_point nextDeadline;
};

std::unique_ptr<Timer> Timer::create(std::shared_ptr<Queue> queue, Duration start, Duration interval,
    std::function<void()> handler)
{
    auto state = std::make_shared<State>();
    state->queue = std::move(queue);
    // At least 1 ms, so that a zero interval cannot resubmit without pause.
    state->interval = std::max(interval, Duration(std::chrono::milliseconds(1)));
    state->handler = std::move(handler);
    state->nextDeadline = std::chrono::steady_clock::now() + start;
    schedule(state, start);
    return std::make_unique<Timer>(ConstructionKey(), std::move(state));
}

Timer::~Timer()
{
    cancel();
}

void Timer::cancel()
{
    // Declared before the lock, so the handler's captures are destroyed after the unlock.
    std::function<void()> released;
    std::lock_guard lock(m_state->mutex);
    m_state->cancelled = true;
    released = std::move(m_state->handler);
    m_state->handler = nullptr;
}

void Timer::schedule(const std::shared_ptr<State>& state, Duration delay)
{
    // The queued work holds the state, not the Timer, so dropping the Timer cancels at once.
    state->queue->asyncAfter(delay, [state] { fire(state); });
}

void Timer::fire(const std::shared_ptr<State>& state)
{
    std::function<void()> handler;
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled || !state->handler)
            return;
        handler = std::move(state->handler);
        state->handler = nullptr;
    }
    handler();
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled)
            return; // handler is destroyed outside the lock, below
        state->handler = std::move(handler);
        auto now = std::chrono::steady_clock::now();
        // Counting from the previous deadline keeps run time from adding drift. With a 10 ms
        // interval and a deadline of 100, a run ending at 104 waits 6 ms for 110; one ending at
        // 125 finds 110 past and goes to 135.
        state->nextDeadline += state->interval;
        if (state->nextDeadline < now)
            state->nextDeadline = now + state->interval; // late: skip the missed runs
        schedule(state, state->nextDeadline - now);
    }
}

} // namespace kestrow::dispatch
