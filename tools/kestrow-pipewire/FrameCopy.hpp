#pragma once

// Copies one frame that a PipeWire producer sent into a frame-sharing surface of the same size.
//
// The buffer's geometry (chunk offset, size and stride) comes from another process and is
// checked against the memory that was mapped for it before a byte is read: a frame that does not
// fit is refused whole, never read past its memory. A stride of 0, which some producers leave,
// means tightly packed rows. BGRx frames get an opaque alpha byte, since the surface is BGRA and
// the producer's fourth byte is undefined.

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
