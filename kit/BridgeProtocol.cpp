/*
 * Checks surfaces and describes the messages for both ends of the connection, deriving the
 * description from bridgeServiceMethods.
 */
#include "kit/BridgeProtocol.hpp"

#include "kit/BridgeServiceProtocol.hpp"
#include "platform/ipc/MethodTable.hpp"
#include "platform/surface/Surface.hpp"

namespace kestrow::BridgeProtocol {

bool isValidInputSurface(const Surface& surface)
{
    // Dimensions come first, so the width is positive before the unsigned cast; a width of 1920
    // needs rows of at least 7680 bytes.
    return validDimensions(surface.width(), surface.height())
        && (surface.pixelFormat() == Surface::pixelFormatBGRA || surface.pixelFormat() == 0)
        && surface.bytesPerElement() == 4 && surface.planeCount() == 0
        && uint64_t(surface.bytesPerRow()) >= uint64_t(surface.width()) * 4;
}

ipc::Interface interface()
{
    return ipc::interfaceOf(bridgeServiceMethods);
}

} // namespace kestrow::BridgeProtocol
