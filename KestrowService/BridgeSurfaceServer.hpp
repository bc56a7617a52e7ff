#pragma once

// A frame server that the service publishes for one output of a connected client.
//
// Its ring's first surface is the one the output hands its client. A client that takes the ring
// (outputRing, handOver) draws into whichever surface its FramePublisher picks and publishes
// straight to the receivers, with no message per frame; nothing is copied. A client of the first
// protocol draws into that first surface and asks the service to publish each frame: the service
// then copies it into another surface of the ring (publishSurface), so that receivers still get
// whole frames although that client keeps drawing into the same memory.
//
// Owned by one BridgeSession (its outputs) and used only on the main queue. Creation, the
// has-clients query, handOver and stop come from FrameServer unchanged.

#include "platform/framesharing/FrameServer.hpp"

namespace kestrow {

class BridgeSurfaceServer : public framesharing::FrameServer {
public:
    // A new surface of that size, which the server then publishes; none when it cannot be made.
    // The session only needs surface-or-none, so this hides the base's detailed result.
    std::shared_ptr<Surface> surfaceWithWidth(uint64_t width, uint64_t height);
    // Makes the surface's present content the server's newest frame.
    void publishSurface();

protected:
    BridgeSurfaceServer() = default;
};

} // namespace kestrow
