/*
 * Copies frames on the CPU: one function repacks a buffer into its format's default strides, the
 * other writes a buffer's pixels into mapped surface memory. Neither keeps state, and both unmap
 * what they mapped before returning.
 */
#include "FrameCopy.hpp"

#include <bit>
#include <cstring>

namespace kestrow::gstreamer {

namespace {

// The fourth byte (B, G, R, A in memory) of a pixel read as a native 32-bit word.
constexpr uint32_t opaqueAlpha = std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;

} // namespace

MiniObjectRef<GstBuffer> FrameCopy::toDefaultLayout(const GstVideoInfo& info, GstBuffer* source)
{
    MiniObjectRef<GstBuffer> copy(gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr));
    if (!copy)
        return nullptr;
    GstVideoFrame from;
    GstVideoFrame to;
    if (!gst_video_frame_map(&from, &info, source, GST_MAP_READ))
        return nullptr;
    // Only a frame that was mapped may be copied to or unmapped, hence the separate flags.
    bool mapped = gst_video_frame_map(&to, &info, copy.get(), GST_MAP_WRITE);
    bool copied = mapped && gst_video_frame_copy(&to, &from);
    if (mapped)
        gst_video_frame_unmap(&to);
    gst_video_frame_unmap(&from);
    return copied ? std::move(copy) : nullptr;
}

bool FrameCopy::intoSurface(const GstVideoInfo& info, GstBuffer* buffer, std::span<std::byte> surface,
    uint32_t bytesPerRow, Alpha alpha)
{
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
        return false;
    auto width = uint32_t(GST_VIDEO_FRAME_WIDTH(&frame));
    auto height = uint32_t(GST_VIDEO_FRAME_HEIGHT(&frame));
    auto* pixels = static_cast<const std::byte*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    auto stride = size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
    size_t rowBytes = size_t(width) * 4;
    // The last row counts at full stride too: 333 pixels need 1332 bytes, and with 1344 bytes per
    // row 201 rows need 270144.
    if (rowBytes > bytesPerRow || size_t(bytesPerRow) * height > surface.size()) {
        gst_video_frame_unmap(&frame);
        return false;
    }
    for (uint32_t y = 0; y < height; ++y) {
        auto* to = surface.data() + size_t(y) * bytesPerRow;
        const auto* from = pixels + y * stride;
        if (alpha == Alpha::kept) {
            std::memcpy(to, from, rowBytes);
            continue;
        }
        // On a little-endian machine the bytes 10 20 30 00 load as 0x00302010, become 0xFF302010
        // and are stored as 10 20 30 FF. The memcpy calls need no alignment.
        for (size_t x = 0; x < rowBytes; x += 4) {
            uint32_t pixel;
            std::memcpy(&pixel, from + x, 4);
            pixel |= opaqueAlpha;
            std::memcpy(to + x, &pixel, 4);
        }
    }
    gst_video_frame_unmap(&frame);
    return true;
}

} // namespace kestrow::gstreamer
