#pragma once

// The buffer pool that kestrowsink proposes upstream: its buffer's memory is the published
// surface itself, so upstream that draws into a buffer of this pool draws straight into what the
// server publishes and the sink has nothing to copy.
//
// There is one surface, so there is one buffer: the pool's configuration is always one buffer at
// least and at most. An upstream that needs more (a decoder that keeps reference frames) is
// refused and uses a pool of its own; the sink then copies. So is one whose size, caps or layout
// this surface cannot serve: a surface whose stride is not the default one needs upstream to
// honour video meta.
//
// Tearing: while upstream draws frame n + 1 into the buffer, frame n is already published from
// the same memory, and a client that reads then sees parts of both. Every frame-sharing server
// with one surface has that window; drawing in place makes it as long as the drawing, where a
// copy would make it as long as the copy.

#include "GstRef.hpp"

#include "platform/surface/Surface.hpp"

#include <gst/gst.h>

#include <memory>

namespace kestrow::gstreamer {

class SurfacePool {
public:
    // A pool over the surface, for BGRA buffers at the surface's size, configured for caps already
    // where the surface's stride is the default one.
    static ObjectRef<GstBufferPool> create(std::shared_ptr<Surface> surface, GstCaps* caps);
};

} // namespace kestrow::gstreamer
