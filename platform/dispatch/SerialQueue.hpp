#pragma once

// A serial queue with a thread of its own: work runs one item at a time, in submission order, on
// that thread. The thread serves an EventLoop, so a layer above (a connection) can watch its socket
// on the same thread and run its handlers there with no extra hop (loop()).
//
// The owner holds the queue by shared_ptr. Dropping the last reference closes the loop: work not
// yet started never runs, work in progress finishes, and the thread then ends by itself (it is
// never joined, so dropping a queue from its own work is safe).

#include "platform/dispatch/EventLoop.hpp"
#include "platform/dispatch/Queue.hpp"

#include <string>

namespace kestrow::dispatch {

class SerialQueue final : public Queue {
public:
    static std::expected<std::shared_ptr<SerialQueue>, Error> create(const std::string& label);

    explicit SerialQueue(std::shared_ptr<EventLoop> loop) : m_loop(std::move(loop)) {}
    ~SerialQueue() override;

    void async(Work work) override { m_loop->post(std::move(work)); }
    void asyncAfter(Duration delay, Work work) override { m_loop->postAfter(delay, std::move(work)); }
    bool isCurrent() const override { return m_loop->isCurrent(); }
    using Queue::async;
    using Queue::asyncAfter;

    EventLoop& loop() { return *m_loop; }

private:
    std::shared_ptr<EventLoop> m_loop;
};

} // namespace kestrow::dispatch
