/*
 * Copies one frame between a surface and a GstBuffer, in either direction. Both ways map the
 * surface and the buffer, refuse sizes that differ, and hand copyRows two byte spans with their
 * strides and one extent of four bytes per pixel. A MappedFrame keeps the buffer mapped during the
 * copy and unmaps it on every return path.
 */
#include "FrameCopy.hpp"

#include <cstddef>
#include <span>

namespace kestrow::gstreamer {

namespace {

// The mapped bytes of a one-plane frame from the start of its plane to the end of its memory:
// all that a copy of its rows may touch.
std::span<std::byte> planeBytes(const GstVideoFrame& frame)
{
    auto* plane = static_cast<std::byte*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    auto* begin = static_cast<std::byte*>(static_cast<void*>(frame.map[0].data));
    auto* end = begin + frame.map[0].size;
    // A plane start outside the mapping gives an empty span; otherwise the subtraction below could
    // go negative and wrap to a huge size_t.
    if (plane < begin || plane > end)
        return {};
    return { plane, size_t(end - plane) };
}

// One frame mapped as a video frame for as long as this lives.
class MappedFrame {
public:
    MappedFrame(const GstVideoInfo& info, GstBuffer* buffer, GstMapFlags flags)
        : m_mapped(gst_video_frame_map(&m_frame, &info, buffer, flags))
    {
    }
    ~MappedFrame()
    {
        if (m_mapped)
            gst_video_frame_unmap(&m_frame);
    }
    MappedFrame(const MappedFrame&) = delete;
    MappedFrame& operator=(const MappedFrame&) = delete;

    explicit operator bool() const { return m_mapped; }
    std::span<std::byte> bytes() const { return planeBytes(m_frame); }
    uint64_t stride() const { return uint64_t(GST_VIDEO_FRAME_PLANE_STRIDE(&m_frame, 0)); }
    uint32_t width() const { return uint32_t(GST_VIDEO_FRAME_WIDTH(&m_frame)); }
    uint32_t height() const { return uint32_t(GST_VIDEO_FRAME_HEIGHT(&m_frame)); }

private:
    // Must stay declared before m_mapped: members are initialised in this order, so the frame is
    // zeroed first and then filled by the map call that sets m_mapped.
    GstVideoFrame m_frame {};
    bool m_mapped;
};

} // namespace

MiniObjectRef<GstBuffer> FrameCopy::fromSurface(const GstVideoInfo& info, Surface& surface, GstBufferPool* pool)
{
    GstBuffer* acquired = nullptr;
    if (!pool || gst_buffer_pool_acquire_buffer(pool, &acquired, nullptr) != GST_FLOW_OK)
        return nullptr;
    // Owned from here on, so each early return below drops the reference.
    MiniObjectRef<GstBuffer> copy(acquired);
    auto pixels = surface.map();
    if (!pixels)
        return nullptr;
    MappedFrame to(info, copy.get(), GST_MAP_WRITE);
    if (!to || to.width() != surface.width() || to.height() != surface.height())
        return nullptr;
    // Rows are counted in bytes: a width of 1920 gives 7680, whatever the two strides are.
    PixelRows extent { surface.width() * 4, surface.height() };
    if (!copyRows(*pixels, surface.bytesPerRow(), to.bytes(), to.stride(), extent))
        return nullptr;
    return copy;
}

bool FrameCopy::intoSurface(const GstVideoInfo& info, GstBuffer* buffer, Surface& surface, AlphaHandling alpha)
{
    auto pixels = surface.map();
    if (!pixels || !surface.isWritable())
        return false;
    MappedFrame from(info, buffer, GST_MAP_READ);
    if (!from || from.width() != surface.width() || from.height() != surface.height())
        return false;
    PixelRows extent { surface.width() * 4, surface.height() };
    return copyRows(from.bytes(), from.stride(), *pixels, surface.bytesPerRow(), extent, alpha);
}

} // namespace kestrow::gstreamer
