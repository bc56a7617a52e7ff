#pragma once

// A shared surface as GStreamer memory, with no copy: an fd memory (GStreamer's fd allocator)
// over a duplicate of the surface's memfd, so the memory owns its descriptor and outlives the
// Surface object that it came from. It is mapped once, on first use, and stays mapped for the
// memory's life: a fresh mapping per frame would fault every page in again.
//
// The memory's size is the one plane (bytesPerRow * height); rows are bytesPerRow apart, which
// the buffer's video meta must say. Each memory is marked with the surface's ID, so an element can
// tell a buffer that holds a given surface from any other without a system call.

#include "GstRef.hpp"

#include "platform/surface/Surface.hpp"

#include <gst/gst.h>

namespace kestrow::gstreamer {

class SurfaceMemory {
public:
    enum class Access {
        readOnly,  // received frames: nobody downstream may write into another program's surface
        writable,  // our own published surface, drawn into by upstream
    };

    // Null when the descriptor cannot be duplicated.
    static MiniObjectRef<GstMemory> wrap(const Surface& surface, Access access);

    // Whether the memory is the whole plane of this surface, as wrap() made it.
    static bool holdsSurface(GstMemory* memory, const Surface& surface);
};

} // namespace kestrow::gstreamer
