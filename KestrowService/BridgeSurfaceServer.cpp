#include "KestrowService/BridgeSurfaceServer.hpp"

#include "kit/BridgeServiceProtocol.hpp"

namespace kestrow {

std::shared_ptr<Surface> BridgeSurfaceServer::surfaceWithWidth(uint64_t width, uint64_t height)
{
    // The copying ring has one surface more than the default; the bridge carries it.
    static_assert(framesharing::defaultRingSize + 1 <= maxBridgeRingSize);
    auto surface = FrameServer::surfaceWithWidth(width, height);
    return surface ? *surface : nullptr;
}

void BridgeSurfaceServer::publishSurface()
{
    publish();
}

} // namespace kestrow
