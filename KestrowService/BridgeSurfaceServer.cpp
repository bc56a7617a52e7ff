#include "KestrowService/BridgeSurfaceServer.hpp"

#include "kit/BridgeServiceProtocol.hpp"

namespace kestrow {

std::shared_ptr<Surface> BridgeSurfaceServer::surfaceWithWidth(uint64_t width, uint64_t height)
{
    auto surface = FrameServer::surfaceWithWidth(width, height);
    if (surface && handOver()->slots.size() > maxBridgeRingSize)
        return nullptr; // a ring no client could be handed
    return surface ? *surface : nullptr;
}

void BridgeSurfaceServer::publishSurface()
{
    publish();
}

} // namespace kestrow
