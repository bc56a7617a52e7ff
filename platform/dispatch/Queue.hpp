#pragma once

#include "platform/system/Export.hpp"

// A queue runs work submitted from any thread. Serial queues (the main queue, a SerialQueue, a
// connection's queue) run one item at a time in submission order; the global queues are
// concurrent. A queue holds each submitted function until it has run or the queue has been
// dropped; a dropped queue never starts work that had not started yet.
//
// Delayed work runs no earlier than its delay on the monotonic clock. Work items (WorkItem) are
// scheduled with the same calls and never run once cancelled before they start.

#include "platform/memory/InplaceFunction.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace kestrow::dispatch {

class WorkItem;

// Work is move-only so that it can carry move-only things such as a connection's reply. It keeps
// what a request handed to another queue carries (its arguments and its reply) in place, so that
// handing it over costs no heap allocation.
using Work = InplaceFunction<void(), 112>;

class KESTROW_EXPORT Queue {
public:
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Queue() = default;

    virtual void async(Work work) = 0;
    virtual void asyncAfter(Duration delay, Work work) = 0;

    // True on a thread that is running work of this queue right now.
    virtual bool isCurrent() const = 0;

    void async(std::shared_ptr<WorkItem> item);
    void asyncAfter(Duration delay, std::shared_ptr<WorkItem> item);
};

enum class QualityOfService {
    utility,
    standard,
};

// The process's concurrent queues, one per quality of service. They live as long as the process.
KESTROW_EXPORT std::shared_ptr<Queue> globalQueue(QualityOfService quality);

} // namespace kestrow::dispatch
