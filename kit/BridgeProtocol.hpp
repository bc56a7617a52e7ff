#pragma once

#include "platform/system/Export.hpp"

// The rules both ends of a service connection share. No state; call from any thread.

#include "platform/ipc/Interface.hpp"

#include <cstdint>

namespace kestrow {
class Surface;
}

namespace kestrow::BridgeProtocol {

inline constexpr int64_t maximumDimension = 8192;

// Every surface that crosses the connection is between 1 and 8192 pixels on each side.
constexpr bool validDimensions(int64_t width, int64_t height)
{
    return width >= 1 && width <= maximumDimension && height >= 1 && height <= maximumDimension;
}

// The rule every input surface must meet, on both ends: the service forwards only such surfaces
// from the frame servers it subscribes to, and the kit makes input textures only over them. Sides
// that pass validDimensions, pixel format 'BGRA' or 0, 4 bytes per element, no planes, and rows
// of at least 4 x width bytes.
KESTROW_EXPORT bool isValidInputSurface(const Surface& surface);

inline constexpr int64_t version = 1;

// The description of the eight messages that both ends install on their connection (the service as
// its exported interface, the kit as its remote object interface), derived from the table
// bridgeServiceMethods (BridgeServiceProtocol.hpp) in its order. Surfaces may travel only at reply
// argument 0 of inputSurface:reply: and reply argument 1 of openOutput:width:height:reply:. A new
// description on every call; nothing is cached.
KESTROW_EXPORT ipc::Interface interface();

} // namespace kestrow::BridgeProtocol
