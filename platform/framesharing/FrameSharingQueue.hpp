#pragma once

// The one serial queue on which every frame server and client of this process does its socket
// work: accepting clients, noticing departures, reading frame notices and calling new-frame
// hooks. One thread serves any number of servers and clients, which only ever do a few
// non-blocking calls per event. Frames pass through it, so its thread asks for real-time
// scheduling (dispatch/RealtimeScheduling.hpp).
//
// Each server and client holds the queue by shared_ptr; the queue (and its thread) goes away
// with the last of them and is made afresh by the next.

#include "platform/dispatch/SerialQueue.hpp"

#include <expected>
#include <memory>
#include <mutex>

namespace kestrow::framesharing {

class FrameSharingQueue {
public:
    static std::expected<std::shared_ptr<dispatch::SerialQueue>, Error> shared();
};

// What an object that calls its hooks on the queue under a delivery mutex takes in stop(), so
// that no hook runs once stop() returns: the mutex, unless stop() runs on the queue itself,
// where a hook of its own that stops it already holds it.
inline std::unique_lock<std::mutex> lockDeliveryUnlessOnQueue(const std::shared_ptr<dispatch::SerialQueue>& queue,
    std::mutex& delivery)
{
    if (queue && queue->isCurrent())
        return {};
    return std::unique_lock(delivery);
}

} // namespace kestrow::framesharing
