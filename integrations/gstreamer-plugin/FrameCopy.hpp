#pragma once

// The copies the elements make where memory cannot be shared or held: the GStreamer side of each
// (mapping buffers as video frames, finding their planes and strides) around the one row copy of
// the system (platform/surface/SurfaceCopy.hpp), which checks every extent before a byte moves.

#include "GstRef.hpp"

#include "platform/surface/Surface.hpp"
#include "platform/surface/SurfaceCopy.hpp"

#include <gst/video/video.h>

namespace kestrow::gstreamer {

class FrameCopy {
public:
    // A buffer of pool (laid out as info says) holding the pixels of a surface of info's size.
    // Null when the pool gives no buffer or either side cannot be mapped.
    static MiniObjectRef<GstBuffer> fromSurface(const GstVideoInfo& info, Surface& surface, GstBufferPool* pool);

    // Copies the frame of buffer (laid out as info and its video meta say) into a writable surface
    // of the same size. False when the buffer cannot be mapped or does not fit.
    static bool intoSurface(const GstVideoInfo& info, GstBuffer* buffer, Surface& surface, AlphaHandling alpha);
};

} // namespace kestrow::gstreamer
