#pragma once

// A frame server that the service publishes for one output of a connected client. The client
// draws into the server's surface (the same memory, mapped in both processes) and asks the
// service to publish each frame; nothing is copied.
//
// Owned by one BridgeSession (its outputs) and used only on the main queue. Creation, the
// has-clients query and stop come from FrameServer unchanged.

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
