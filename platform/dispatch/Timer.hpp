#pragma once

// A repeating timer: runs its handler on a given queue, first after `start`, then every
// `interval`. The handler never overlaps itself, even on a concurrent queue: the next run is
// scheduled only when the previous one has returned. A run that comes late is not made up for.
//
// The owner holds the Timer; cancel() or dropping it stops the timer. Once cancel() has returned,
// the handler never starts again (a run already in progress on another thread finishes; cancel
// does not wait for it, so cancelling from inside the handler, or while holding a lock the handler
// takes, cannot deadlock). The handler is released when the timer is cancelled and not running.

#include "platform/dispatch/Queue.hpp"

#include <functional>
#include <memory>
#include <mutex>

namespace kestrow::dispatch {

class Timer {
    struct ConstructionKey { };

public:
    using Duration = Queue::Duration;

    static std::unique_ptr<Timer> create(std::shared_ptr<Queue> queue, Duration start, Duration interval,
        std::function<void()> handler);

    struct State; // internal
    Timer(ConstructionKey, std::shared_ptr<State> state) : m_state(std::move(state)) {}
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void cancel();

private:
    static void schedule(const std::shared_ptr<State>& state, Duration delay);
    static void fire(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
};

} // namespace kestrow::dispatch
