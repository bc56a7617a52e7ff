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

namespace kestrow::framesharing {

class FrameSharingQueue {
public:
    static std::expected<std::shared_ptr<dispatch::SerialQueue>, Error> shared();
};

} // namespace kestrow::framesharing
