#pragma once

// Copies one frame that a PipeWire producer sent into a frame-sharing surface of the same size.
//
// The buffer's geometry (chunk offset, size and stride) comes from another process. What is
// PipeWire's own is checked here: the chunk lies within the memory mapped for the buffer (in 64
// bits, so that no offset and size wrap around), a stride of 0, which some producers leave, means
// tightly packed rows, and a negative one is refused. The rows are then copied by copyRows
// (platform/surface/SurfaceCopy.hpp), which refuses rows that do not fit the chunk or the surface.
// A frame that does not fit is refused whole and the surface left as it was. BGRx frames get an
// opaque alpha byte, since the surface is BGRA and the producer's fourth byte is undefined.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrow::pipewire {

struct ReceivedFrame {
    std::span<const std::byte> memory; // the whole block the buffer's data maps
    uint32_t offset = 0;               // where the frame starts in it (chunk offset)
    uint32_t size = 0;                 // its bytes (chunk size)
    int32_t stride = 0;                // bytes per row (chunk stride)
    enum class Alpha { kept, opaque } alpha = Alpha::kept;
};

// False (and the surface untouched) when the frame does not hold width x height pixels.
bool copyFrame(const ReceivedFrame& frame, uint32_t width, uint32_t height, std::span<std::byte> surface, uint32_t bytesPerRow);

} // namespace kestrow::pipewire
