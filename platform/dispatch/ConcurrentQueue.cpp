#include "platform/dispatch/ConcurrentQueue.hpp"

#include "platform/dispatch/QueueThread.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace kestrow::dispatch {

namespace {

thread_local const ConcurrentQueue* t_currentQueue = nullptr;

} // namespace

ConcurrentQueue::ConcurrentQueue(std::string label, size_t threadCount)
    : m_label(std::move(label))
    , m_threadCount(threadCount)
{
}

void ConcurrentQueue::async(Work work)
{
    {
        std::lock_guard lock(m_mutex);
        startThreadsLocked();
        m_ready.push_back(std::move(work));
    }
    m_condition.notify_one();
}

void ConcurrentQueue::asyncAfter(Duration delay, Work work)
{
    {
        std::lock_guard lock(m_mutex);
        startThreadsLocked();
        m_delayed.push(DelayedWork { Clock::now() + std::max(delay, Duration::zero()), m_sequence++, std::move(work) });
    }
    // Every thread may be sleeping until a later deadline; let them all look again.
    m_condition.notify_all();
}

bool ConcurrentQueue::isCurrent() const
{
    return t_currentQueue == this;
}

void ConcurrentQueue::startThreadsLocked()
{
    if (m_started)
        return;
    m_started = true;
    for (size_t i = 0; i < m_threadCount; ++i) {
        auto started = startQueueThread(m_label, ThreadLifetime::process, [self = shared_from_this()] { self->serve(); });
        if (!started && i == 0)
            std::abort(); // a global queue without a single thread would silently never run work
    }
}

void ConcurrentQueue::serve()
{
    t_currentQueue = this;
    std::unique_lock lock(m_mutex);
    for (;;) {
        auto now = Clock::now();
        while (!m_delayed.empty() && m_delayed.top().deadline <= now) {
            m_ready.push_back(std::move(m_delayed.top().work));
            m_delayed.pop();
        }
        if (!m_ready.empty()) {
            auto work = std::move(m_ready.front());
            m_ready.pop_front();
            if (!m_ready.empty())
                m_condition.notify_one();
            lock.unlock();
            work();
            work = Work(); // captures are destroyed outside the lock
            lock.lock();
            continue;
        }
        if (m_delayed.empty()) {
            m_condition.wait(lock);
        } else {
            // A copy: wait_until reads the deadline again after waking, when the heap may have been
            // reallocated by another thread's asyncAfter.
            auto deadline = m_delayed.top().deadline;
            m_condition.wait_until(lock, deadline);
        }
    }
}

std::shared_ptr<Queue> globalQueue(QualityOfService quality)
{
    // Process-lifetime pools: their threads hold them, so they are never destroyed under a thread.
    static auto threads = std::max<size_t>(2, std::thread::hardware_concurrency());
    static auto utility = std::make_shared<ConcurrentQueue>("kestrow.utility", threads);
    static auto standard = std::make_shared<ConcurrentQueue>("kestrow.default", threads);
    return quality == QualityOfService::utility ? utility : standard;
}

} // namespace kestrow::dispatch
