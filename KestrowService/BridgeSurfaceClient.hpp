#pragma once

// The service's subscription to one frame server on behalf of a connected client (an input).
//
// Owned by one BridgeSession (its inputs) and used only on the main queue. It is created without
// a new-frame handler and its frame-invalidation hook does nothing, so the frame-sharing queue
// never calls into the service: the newest surface is read only when the client asks for it.

#include "platform/framesharing/FrameClient.hpp"

namespace kestrow {

class BridgeSurfaceClient : public framesharing::FrameClient {
public:
    // The newest surface (none before the first frame, or once invalid); records it as seen.
    std::shared_ptr<Surface> currentSurface();

protected:
    BridgeSurfaceClient() = default;

    void frameInvalidated() override { }
};

} // namespace kestrow
