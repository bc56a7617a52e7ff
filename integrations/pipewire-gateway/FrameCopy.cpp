/*
 * Checks a received frame's chunk against its mapped memory, works out its stride and alpha
 * handling, and leaves the row copy to copyRows().
 */
#include "FrameCopy.hpp"

#include "platform/surface/SurfaceCopy.hpp"

namespace kestrow::pipewire {

bool copyFrame(const ReceivedFrame& frame, uint32_t width, uint32_t height, std::span<std::byte> surface, uint32_t bytesPerRow)
{
    if (width == 0 || height == 0 || frame.stride < 0)
        return false;
    if (uint64_t(frame.offset) + frame.size > frame.memory.size())
        return false;
    uint32_t rowBytes = width * 4;
    // Rows 1920 pixels wide with stride 0 are read 7680 bytes apart.
    uint64_t stride = frame.stride == 0 ? rowBytes : uint64_t(frame.stride);
    auto alpha = frame.alpha == ReceivedFrame::Alpha::opaque ? AlphaHandling::opaque : AlphaHandling::kept;
    return copyRows(frame.memory.subspan(frame.offset, frame.size), stride, surface, bytesPerRow, { rowBytes, height }, alpha);
}

} // namespace kestrow::pipewire
