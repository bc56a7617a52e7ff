#pragma once

// A serial queue: work runs one item at a time, in submission order. Every serial queue runs on
// an EventLoop, either one of its own served by a thread of its own (create), or one it shares
// with other serial queues (createOnLoop), such as the main queue's. Queues on one loop share its
// thread, so work handed from one of them to another costs no thread wake-up; each still keeps
// its own order and its own end, and isCurrent() is true only while its own work runs.
//
// Descriptors watched through the queue (watch) have their handlers run as the queue's work: one
// at a time with its other work, with isCurrent() true, and never once the queue has closed. The
// handlers are level-triggered: a report skipped while the queue's own work serves the loop
// re-entrantly comes again. Only a queue with its own loop hands it out (loop()), for a layer
// above that watches descriptors on the loop directly.
//
// The owner holds the queue by shared_ptr. close(), or dropping the last reference, ends the
// queue: work not yet started never runs, work in progress finishes, its watched descriptors are
// unwatched, and its own thread, if it has one, ends by itself (it is never joined, so ending a
// queue from its own work is safe). A shared loop serves on for its other queues.

#include "platform/dispatch/EventLoop.hpp"
#include "platform/dispatch/Queue.hpp"

#include <string>

namespace kestrow::dispatch {

class SerialQueue final : public Queue {
    struct ConstructionKey { };

public:
    enum class LoopOwnership {
        own,
        shared,
    };

    // Scheduling of a queue's own thread: frames asks for real-time scheduling (see
    // RealtimeScheduling.hpp) for a thread that carries frames, and keeps normal scheduling where
    // it is not granted.
    enum class Priority {
        normal,
        frames,
    };

    // A queue with a loop and thread of its own.
    static std::expected<std::shared_ptr<SerialQueue>, Error> create(const std::string& label, Priority priority = Priority::normal);
    // A queue on a loop that someone else serves.
    static std::shared_ptr<SerialQueue> createOnLoop(std::shared_ptr<EventLoop> loop);

    SerialQueue(ConstructionKey, std::shared_ptr<EventLoop> loop, LoopOwnership ownership);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Work work) override;
    void asyncAfter(Duration delay, Work work) override;
    bool isCurrent() const override;
    using Queue::async;
    using Queue::asyncAfter;

    // As EventLoop::watch, setEvents and unwatch, with the handler run as this queue's work.
    std::expected<void, Error> watch(int fd, uint32_t events, EventLoop::FdHandler handler);
    void setEvents(int fd, uint32_t events);
    void unwatch(int fd);

    // As EventLoop::atTurnEnd, on the loop this queue runs on.
    bool atTurnEnd(Work work) { return m_loop->atTurnEnd(std::move(work)); }

    // Final; any thread, the queue's own work included.
    void close();

    // The queue's own loop (LoopOwnership::own only).
    EventLoop& loop() { return *m_loop; }

    struct State;

private:
    const std::shared_ptr<EventLoop> m_loop;
    const LoopOwnership m_ownership;
    const std::shared_ptr<State> m_state;
};

} // namespace kestrow::dispatch
