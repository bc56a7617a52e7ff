/*
 * Runs a function at most once by moving it out of the item under the mutex: whichever of perform
 * and cancel takes it first decides. The Queue overloads wrap the item in ordinary work that calls
 * perform, so a cancelled item still takes its turn in the queue but does nothing there.
 */
#include "platform/dispatch/WorkItem.hpp"

#include "platform/dispatch/Queue.hpp"

namespace kestrow::dispatch {

std::shared_ptr<WorkItem> WorkItem::create(Work work)
{
    return std::make_shared<WorkItem>(ConstructionKey(), std::move(work));
}

void WorkItem::perform()
{
    Work work;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return;
        work = std::move(m_work);
        // Leaves the item empty, so a second perform finds nothing to call.
        m_work = Work();
    }
    if (work)
        work();
}

void WorkItem::cancel()
{
    Work released;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        released = std::move(m_work);
        m_work = Work();
    }
    // The function's captures are destroyed here, outside the lock, in case they cancel again.
}

bool WorkItem::isCancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

void Queue::async(std::shared_ptr<WorkItem> item)
{
    async([item = std::move(item)] { item->perform(); });
}

void Queue::asyncAfter(Duration delay, std::shared_ptr<WorkItem> item)
{
    asyncAfter(delay, [item = std::move(item)] { item->perform(); });
}

} // namespace kestrow::dispatch
