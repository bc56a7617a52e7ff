#pragma once

// Received frames as GStreamer memory, with no copy.
//
// wrap() makes the memory of one surface of a ring: an fd memory (GStreamer's fd allocator) over a
// duplicate of the surface's memfd, read-only, its size the one plane (bytesPerRow * height, rows
// bytesPerRow apart, which a buffer's video meta must say). It is mapped once, on first use, and
// stays mapped for the memory's life: a fresh mapping per frame would fault every page in again.
// The element keeps one per surface of the ring it receives from.
//
// holding() gives each buffer a memory of its own over that one: a share (an fd memory too, read
// only, mapped through the surface's memory) that keeps the frame held for as long as it lives.
// The frame is let go when the share is freed, that is when the last buffer that holds it is
// freed, on whichever thread that happens; until then the server never draws into that surface.

#include "GstRef.hpp"

#include "platform/framesharing/RingReader.hpp"
#include "platform/surface/Surface.hpp"

#include <gst/gst.h>

#include <memory>

namespace kestrow::gstreamer {

class SurfaceMemory {
public:
    // Null when the descriptor cannot be duplicated.
    static MiniObjectRef<GstMemory> wrap(const Surface& surface);

    // A share of surfaceMemory (made by wrap() for the frame's surface) that holds the frame.
    static MiniObjectRef<GstMemory> holding(GstMemory* surfaceMemory, std::shared_ptr<const framesharing::HeldFrame> frame);
};

} // namespace kestrow::gstreamer
