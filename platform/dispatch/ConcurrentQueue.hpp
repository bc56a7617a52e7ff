#pragma once

// A concurrent queue: a fixed pool of threads takes work in submission order and runs items side
// by side. Backs the global queues (globalQueue()); its threads serve until the process exits.
// Delayed work is kept in order of deadline and handed to the first free thread when due.

#include "platform/dispatch/DelayedWork.hpp"
#include "platform/dispatch/Queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

namespace kestrow::dispatch {

class ConcurrentQueue final : public Queue, public std::enable_shared_from_this<ConcurrentQueue> {
public:
    // The threads start on first use.
    ConcurrentQueue(std::string label, size_t threadCount);

    void async(Work work) override;
    void asyncAfter(Duration delay, Work work) override;
    bool isCurrent() const override;
    using Queue::async;
    using Queue::asyncAfter;

private:
    using Clock = std::chrono::steady_clock;

    void startThreadsLocked();
    void serve();

    const std::string m_label;
    const size_t m_threadCount;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<Work> m_ready;
    DelayedWorkQueue m_delayed;
    uint64_t m_sequence = 0;
    bool m_started = false;
};

} // namespace kestrow::dispatch
