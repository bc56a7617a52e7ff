/*
 * Runs posted jobs in order on one thread, through a mutex-guarded queue in a State that the
 * object and the thread both own.
 */
#include "platform/gpu/WorkerThread.hpp"

namespace kestrow::gpu {

// m_state is declared before m_thread, so it exists when the thread starts with its own copy.
WorkerThread::WorkerThread()
    : m_state(std::make_shared<State>())
    , m_thread(&WorkerThread::run, m_state)
{
}

WorkerThread::~WorkerThread()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_one();
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void WorkerThread::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->jobs.push_back(std::move(job));
    }
    m_state->wake.notify_one();
}

void WorkerThread::run(std::shared_ptr<State> state)
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
            // Emptiness decides, not stopping: if stopping is set with three jobs queued, all
            // three run before this returns.
            if (state->jobs.empty())
                return;
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        job();
        // Destroyed here, outside the lock: this may release the last reference to the owner.
        job = nullptr;
    }
}

} // namespace kestrow::gpu
