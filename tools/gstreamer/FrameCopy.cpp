#include "FrameCopy.hpp"

#include <cstring>

namespace kestrow::gstreamer {

MiniObjectRef<GstBuffer> FrameCopy::toDefaultLayout(const GstVideoInfo& info, GstBuffer* source)
{
    MiniObjectRef<GstBuffer> copy(gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr));
    if (!copy)
        return nullptr;
    GstVideoFrame from;
    GstVideoFrame to;
    if (!gst_video_frame_map(&from, &info, source, GST_MAP_READ))
        return nullptr;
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
    if (rowBytes > bytesPerRow || size_t(bytesPerRow) * height > surface.size()) {
        gst_video_frame_unmap(&frame);
        return false;
    }
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(surface.data() + size_t(y) * bytesPerRow, pixels + y * stride, rowBytes);
    gst_video_frame_unmap(&frame);
    if (alpha == Alpha::opaque)
        makeOpaque(surface, width, height, bytesPerRow);
    return true;
}

void FrameCopy::makeOpaque(std::span<std::byte> surface, uint32_t width, uint32_t height, uint32_t bytesPerRow)
{
    for (uint32_t y = 0; y < height; ++y) {
        auto* row = surface.data() + size_t(y) * bytesPerRow;
        for (uint32_t x = 0; x < width; ++x)
            row[size_t(x) * 4 + 3] = std::byte { 0xFF };
    }
}

} // namespace kestrow::gstreamer
