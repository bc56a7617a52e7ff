#pragma once

// The rules both ends of a service connection share. No state; call from any thread.
// interface(), the message description that both ends install on their connection, joins this
// namespace together with the connection layer.

#include <cstdint>

namespace kestrow::BridgeProtocol {

inline constexpr int64_t maximumDimension = 8192;

// Every surface that crosses the connection is between 1 and 8192 pixels on each side.
constexpr bool validDimensions(int64_t width, int64_t height)
{
    return width >= 1 && width <= maximumDimension && height >= 1 && height <= maximumDimension;
}

inline constexpr int64_t version = 1;

} // namespace kestrow::BridgeProtocol
