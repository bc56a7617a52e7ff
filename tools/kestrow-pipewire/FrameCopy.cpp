/*
 * Checks a received frame's geometry against both memories, then copies it row by row, making the
 * alpha opaque where asked.
 */
#include "FrameCopy.hpp"

#include <cstring>

namespace kestrow::pipewire {

bool copyFrame(const ReceivedFrame& frame, uint32_t width, uint32_t height, std::span<std::byte> surface, uint32_t bytesPerRow)
{
    uint64_t rowBytes = uint64_t(width) * 4;
    uint64_t stride = frame.stride == 0 ? rowBytes : uint64_t(frame.stride);
    if (width == 0 || height == 0 || frame.stride < 0 || stride < rowBytes || bytesPerRow < rowBytes)
        return false;
    // The last row needs no padding after it: 2 x 3 pixels with a stride of 16 need 2 * 16 + 8 =
    // 40 bytes, not 48.
    uint64_t needed = (uint64_t(height) - 1) * stride + rowBytes;
    // The offset is tested first, so the subtraction cannot go below zero.
    if (frame.offset > frame.memory.size() || frame.size > frame.memory.size() - frame.offset || needed > frame.size)
        return false;
    if ((uint64_t(height) - 1) * bytesPerRow + rowBytes > surface.size())
        return false;

    const std::byte* source = frame.memory.data() + frame.offset;
    std::byte* target = surface.data();
    for (uint32_t y = 0; y < height; ++y) {
        const std::byte* from = source + y * stride;
        std::byte* to = target + uint64_t(y) * bytesPerRow;
        if (frame.alpha == ReceivedFrame::Alpha::kept) {
            std::memcpy(to, from, rowBytes);
            continue;
        }
        for (uint32_t x = 0; x < width; ++x) {
            // Three colour bytes are copied and the fourth is set.
            std::memcpy(to + x * 4, from + x * 4, 3);
            to[x * 4 + 3] = std::byte { 0xff };
        }
    }
    return true;
}

} // namespace kestrow::pipewire
