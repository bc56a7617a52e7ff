#pragma once

// Owning pointers for GStreamer's reference-counted objects: one reference each, dropped when the
// pointer goes. release() hands the reference to a call that takes it ("transfer full").

#include <gst/gst.h>

#include <memory>

namespace kestrow::gstreamer {

struct MiniObjectUnref {
    void operator()(void* object) const { gst_mini_object_unref(GST_MINI_OBJECT_CAST(object)); }
};

struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};

// GstCaps, GstBuffer, GstMemory, GstQuery, GstSample, ...
template<typename T>
using MiniObjectRef = std::unique_ptr<T, MiniObjectUnref>;

// GstElement, GstAllocator, GstBufferPool, ...
template<typename T>
using ObjectRef = std::unique_ptr<T, ObjectUnref>;

} // namespace kestrow::gstreamer
