#pragma once

// A concurrent queue: a fixed pool of threads takes work in submission order and runs items side
// by side. Backs the global queues (globalQueue()); its threads serve until the process exits.
// Delayed work is kept in order of deadline and handed to the first free thread when due.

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
    struct Delayed {
        Clock::time_point deadline;
        uint64_t sequence;
        mutable Work work;
        bool operator>(const Delayed& other) const
        {
            return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
        }
    };

    void startThreadsLocked();
    void serve();

    const std::string m_label;
    const size_t m_threadCount;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<Work> m_ready;
    std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> m_delayed;
    uint64_t m_sequence = 0;
    bool m_started = false;
};

} // namespace kestrow::dispatch
