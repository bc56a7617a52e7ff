/*
 * Adapts FrameServer's surface creation and publishing for a session.
 */
#include "KestrowService/BridgeSurfaceServer.hpp"

namespace kestrow {

std::shared_ptr<Surface> BridgeSurfaceServer::surfaceWithWidth(uint64_t width, uint64_t height)
{
    // Unqualified, this call would recurse into this method.
    auto surface = FrameServer::surfaceWithWidth(width, height);
    return surface ? *surface : nullptr;
}

void BridgeSurfaceServer::publishSurface()
{
    publish();
}

} // namespace kestrow
