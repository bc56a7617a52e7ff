#pragma once

// A piece of work that can be cancelled before it starts. Schedule it on any queue (Queue::async,
// Queue::asyncAfter) or call perform() directly. It runs at most once; once cancel() has returned,
// it never starts. Cancelling does not interrupt a run that has already started. The function is
// released as soon as it has run or been cancelled. Thread-safe.

#include "platform/dispatch/Queue.hpp"

#include <functional>

#include <memory>
#include <mutex>

namespace kestrow::dispatch {

class WorkItem {
    struct ConstructionKey { };

public:
    static std::shared_ptr<WorkItem> create(Work work);

    WorkItem(ConstructionKey, Work work) : m_work(std::move(work)) {}
    WorkItem(const WorkItem&) = delete;
    WorkItem& operator=(const WorkItem&) = delete;

    void perform();
    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex m_mutex;
    Work m_work;
    bool m_cancelled = false;
};

} // namespace kestrow::dispatch
