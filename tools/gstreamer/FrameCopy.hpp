#pragma once

// The copies the elements make where memory cannot be shared: each moves every row of one frame
// once, honouring both sides' strides (bytes per row).

#include "GstRef.hpp"

#include <gst/video/video.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrow::gstreamer {

class FrameCopy {
public:
    enum class Alpha {
        kept,
        // BGRx: the fourth byte is undefined in GStreamer. It becomes 0xFF as each pixel is
        // written, so no reader of the surface ever sees a pixel that is not opaque.
        opaque,
    };

    // A new buffer laid out as info says (default strides, no video meta needed) holding the
    // frame of source, whose layout its video meta gives. Null when either cannot be mapped.
    static MiniObjectRef<GstBuffer> toDefaultLayout(const GstVideoInfo& info, GstBuffer* source);

    // Copies the frame of buffer (laid out as info and its video meta say) into a surface's
    // mapped memory, whose rows are bytesPerRow apart. False when the buffer cannot be mapped.
    static bool intoSurface(const GstVideoInfo& info, GstBuffer* buffer, std::span<std::byte> surface,
        uint32_t bytesPerRow, Alpha alpha);
};

} // namespace kestrow::gstreamer
