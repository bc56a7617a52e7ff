/*
 * Hands every caller the same serial queue, held here only weakly, so it ends with its last user
 * and a later call creates another.
 */
#include "platform/framesharing/FrameSharingQueue.hpp"

#include <mutex>

namespace kestrow::framesharing {

std::expected<std::shared_ptr<dispatch::SerialQueue>, Error> FrameSharingQueue::shared()
{
    static std::mutex mutex;
    static std::weak_ptr<dispatch::SerialQueue> current;
    // Held through creation, so concurrent first callers share one queue.
    std::lock_guard lock(mutex);
    if (auto queue = current.lock())
        return queue;
    auto queue = dispatch::SerialQueue::create("kestrow.framesharing", dispatch::SerialQueue::Priority::frames);
    if (!queue)
        return std::unexpected(queue.error());
    current = *queue;
    return std::move(*queue);
}

} // namespace kestrow::framesharing
