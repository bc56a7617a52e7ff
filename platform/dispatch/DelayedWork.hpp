#pragma once

#include "platform/system/Export.hpp"

// Work waiting for its deadline, kept by the queues in order of deadline and, for equal deadlines,
// of submission. Owned by the queue that holds it; the work is moved out when it falls due.

#include "platform/dispatch/Queue.hpp"

#include <chrono>
#include <cstdint>
#include <queue>
#include <vector>

namespace kestrow::dispatch {

struct KESTROW_EXPORT DelayedWork {
    std::chrono::steady_clock::time_point deadline;
    uint64_t sequence;
    // Mutable so that the top of a priority_queue can give its work up before pop().
    mutable Work work;

    bool operator>(const DelayedWork& other) const
    {
        return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
    }
};

using DelayedWorkQueue = std::priority_queue<DelayedWork, std::vector<DelayedWork>, std::greater<>>;

} // namespace kestrow::dispatch
