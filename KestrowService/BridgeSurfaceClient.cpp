/*
 * Pairs reading the newest surface with marking its frame as seen.
 */
#include "KestrowService/BridgeSurfaceClient.hpp"

namespace kestrow {

std::shared_ptr<Surface> BridgeSurfaceClient::currentSurface()
{
    auto surface = newestSurface();
    markNewestFrameSeen();
    return surface;
}

} // namespace kestrow
