#pragma once

#include "platform/system/Export.hpp"

// One thread that runs posted jobs in the order they were posted.
//
// The owner posts from any thread. Destroying the WorkerThread lets the jobs already posted run,
// then ends the thread. It may be destroyed from one of its own jobs (a job that drops the last
// reference to the device that owns it): the thread is then detached instead of joined, since a
// thread cannot wait for itself, and it ends on its own once that job returns. A job is
// destroyed on the worker right after it ran.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrow::gpu {

class KESTROW_EXPORT WorkerThread {
public:
    WorkerThread();
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void post(std::function<void()> job);

private:
    // Shared with the thread, which may outlive this object when it was destroyed from a job.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
    };

    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace kestrow::gpu
