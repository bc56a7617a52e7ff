#pragma once

#include "platform/system/Export.hpp"

// The engine under every serial queue: one epoll set holding an eventfd for posted work, a
// timerfd for delayed work and any number of watched descriptors. Whichever thread calls run() or
// runReady() runs the posted work, the due delayed work and the descriptor handlers, one at a
// time, in that thread; nothing here starts a thread of its own. Work posted by that thread while
// it serves writes no wake-up: the thread runs it before it waits again.
//
// post(), postAfter(), setEvents(), stop() and close() may be called from any thread. watch() and
// unwatch() may be called from any thread too; a handler removed by unwatch() may still be running
// when unwatch() returns on another thread, but never starts again once unwatch() returned.
// close() is final: work not yet started is dropped (its captures destroyed by the caller of close
// or by the loop's destructor) and later posts are discarded. The loop's descriptors are closed by
// its destructor, on whichever thread drops the last reference.

#include "platform/dispatch/DelayedWork.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/OwnedFd.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

namespace kestrow::dispatch {

class KESTROW_EXPORT EventLoop {
    struct ConstructionKey { };

public:
    using Clock = std::chrono::steady_clock;
    using FdHandler = std::function<void(uint32_t events)>;

    static std::expected<std::shared_ptr<EventLoop>, Error> create();

    EventLoop(ConstructionKey, OwnedFd epoll, OwnedFd wake, OwnedFd timer);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void post(Work work);
    void postAfter(Clock::duration delay, Work work);

    // Calls handler with the epoll event bits whenever fd is ready for events. The caller keeps fd
    // open until after unwatch().
    std::expected<void, Error> watch(int fd, uint32_t events, FdHandler handler);
    void setEvents(int fd, uint32_t events);
    void unwatch(int fd);

    // Serves the loop until stop() or close(). stop() makes run() return after the item in
    // progress; a later run() serves again. close() ends the loop for good.
    void run();
    // Runs whatever is ready now without waiting.
    void runReady();
    void stop();
    void close();

    bool isCurrent() const;
    // On the thread serving the loop: runs work once this turn's handlers and posted work have
    // run, before the loop waits again. A socket gathers what it sends during a turn and writes it
    // then, in one call, as a display server flushes its clients before it sleeps. False on any
    // other thread; work is then dropped.
    bool atTurnEnd(Work work);
    // True once stop() or close() asks the serving thread to return: work that runs several items
    // in one go (a serial queue on this loop) hands back after the item in progress.
    bool yieldRequested() const { return shouldStop(); }
    // Readable whenever the loop has something ready: for a foreign event loop to poll.
    int pollFd() const { return m_epoll.get(); }

private:
    struct Watcher {
        uint32_t generation;
        std::shared_ptr<FdHandler> handler;
    };

    void serve(int timeoutMilliseconds);
    void runPosted();
    void runTurnEnd();
    void wake();
    bool hasPostedWork();
    void runDue();
    void armTimerLocked();
    bool shouldStop() const { return m_stopRequested.load() || m_closed.load(); }

    OwnedFd m_epoll;
    OwnedFd m_wake;
    OwnedFd m_timer;

    std::mutex m_mutex;
    std::vector<Work> m_posted;
    std::vector<Work> m_batch; // the serving thread's only: what runPosted() is running
    bool m_batchInUse = false;
    DelayedWorkQueue m_delayed;
    uint64_t m_sequence = 0;
    std::unordered_map<int, Watcher> m_watchers;
    std::vector<Work> m_turnEnd; // the serving thread's only
    uint32_t m_generation = 0;

    std::atomic<bool> m_stopRequested { false };
    std::atomic<bool> m_closed { false };
};

} // namespace kestrow::dispatch
