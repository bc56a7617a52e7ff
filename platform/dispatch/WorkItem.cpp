#include "platform/dispatch/WorkItem.hpp"

#include "platform/dispatch/Queue.hpp"

namespace kestrow::dispatch {

std::shared_ptr<WorkItem> WorkItem::create(std::function<void()> work)
{
    return std::make_shared<WorkItem>(std::move(work));
}

void WorkItem::perform()
{
    std::function<void()> work;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return;
        work = std::move(m_work);
        m_work = nullptr;
    }
    if (work)
        work();
}

void WorkItem::cancel()
{
    std::function<void()> released;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        released = std::move(m_work);
        m_work = nullptr;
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
