#include "SurfacePool.hpp"

#include "SurfaceMemory.hpp"

#include <gst/video/video.h>

using namespace kestrow;
using namespace kestrow::gstreamer;

G_BEGIN_DECLS
#define KESTROW_TYPE_SURFACE_POOL (kestrow_surface_pool_get_type())
G_DECLARE_FINAL_TYPE(KestrowSurfacePool, kestrow_surface_pool, KESTROW, SURFACE_POOL, GstBufferPool)
G_END_DECLS

namespace {

struct PoolState {
    std::shared_ptr<Surface> surface;
    // From the configuration.
    GstVideoInfo info {};
    bool videoMeta = false;
};

} // namespace

struct _KestrowSurfacePool {
    GstBufferPool parent;
    PoolState state;
};

G_DEFINE_TYPE(KestrowSurfacePool, kestrow_surface_pool, GST_TYPE_BUFFER_POOL)

namespace {

PoolState& stateOf(gpointer pool)
{
    return KESTROW_SURFACE_POOL(pool)->state;
}

const gchar** options(GstBufferPool*)
{
    static const gchar* supported[] = { GST_BUFFER_POOL_OPTION_VIDEO_META, nullptr };
    return supported;
}

// The configuration that can be served comes back with FALSE, in the config, for the caller to
// read: one buffer of the plane's size. A config that cannot be served at all (other caps, a
// layout that upstream would not honour) comes back without caps, so that the caller's check of
// the returned config fails and it takes a pool of its own.
gboolean setConfig(GstBufferPool* pool, GstStructure* config)
{
    auto& state = stateOf(pool);
    const Surface& surface = *state.surface;
    GstCaps* caps = nullptr;
    guint size = 0;
    guint minBuffers = 0;
    guint maxBuffers = 0;
    if (!gst_buffer_pool_config_get_params(config, &caps, &size, &minBuffers, &maxBuffers) || !caps)
        return FALSE;
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps))
        return FALSE;
    auto format = GST_VIDEO_INFO_FORMAT(&info);
    bool videoMeta = gst_buffer_pool_config_has_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    bool defaultStride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) == int(surface.bytesPerRow());
    guint planeSize = guint(surface.bytesPerRow()) * surface.height();
    if (format != GST_VIDEO_FORMAT_BGRA || guint(GST_VIDEO_INFO_WIDTH(&info)) != surface.width()
        || guint(GST_VIDEO_INFO_HEIGHT(&info)) != surface.height() || (!videoMeta && !defaultStride) || minBuffers > 1
        || size > planeSize) {
        gst_buffer_pool_config_set_params(config, nullptr, planeSize, 1, 1);
        return FALSE;
    }
    if (size != planeSize || minBuffers != 1 || maxBuffers != 1) {
        gst_buffer_pool_config_set_params(config, caps, planeSize, 1, 1);
        return FALSE;
    }
    state.info = info;
    state.videoMeta = videoMeta;
    return GST_BUFFER_POOL_CLASS(kestrow_surface_pool_parent_class)->set_config(pool, config);
}

GstFlowReturn allocBuffer(GstBufferPool* pool, GstBuffer** out, GstBufferPoolAcquireParams*)
{
    auto& state = stateOf(pool);
    const Surface& surface = *state.surface;
    auto memory = SurfaceMemory::wrap(surface, SurfaceMemory::Access::writable);
    if (!memory)
        return GST_FLOW_ERROR;
    MiniObjectRef<GstBuffer> buffer(gst_buffer_new());
    gst_buffer_append_memory(buffer.get(), memory.release());
    if (state.videoMeta) {
        gsize offsets[GST_VIDEO_MAX_PLANES] = { 0 };
        gint strides[GST_VIDEO_MAX_PLANES] = { gint(surface.bytesPerRow()) };
        gst_buffer_add_video_meta_full(buffer.get(), GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&state.info),
            surface.width(), surface.height(), 1, offsets, strides);
    }
    *out = buffer.release();
    return GST_FLOW_OK;
}

void finalize(GObject* object)
{
    std::destroy_at(&stateOf(object));
    G_OBJECT_CLASS(kestrow_surface_pool_parent_class)->finalize(object);
}

} // namespace

static void kestrow_surface_pool_init(KestrowSurfacePool* self)
{
    std::construct_at(&self->state);
}

static void kestrow_surface_pool_class_init(KestrowSurfacePoolClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = finalize;
    auto* poolClass = GST_BUFFER_POOL_CLASS(klass);
    poolClass->get_options = options;
    poolClass->set_config = setConfig;
    poolClass->alloc_buffer = allocBuffer;
}

namespace kestrow::gstreamer {

ObjectRef<GstBufferPool> SurfacePool::create(std::shared_ptr<Surface> surface, GstCaps* caps)
{
    auto* pool = KESTROW_SURFACE_POOL(g_object_new(KESTROW_TYPE_SURFACE_POOL, nullptr));
    // A GstObject starts floating; this reference is ours.
    gst_object_ref_sink(pool);
    guint planeSize = guint(surface->bytesPerRow()) * surface->height();
    pool->state.surface = std::move(surface);
    // Upstream normally sets its own configuration; one that takes the pool as it is gets this,
    // which fails (and leaves the pool unusable) where the stride needs video meta.
    GstStructure* config = gst_buffer_pool_get_config(GST_BUFFER_POOL(pool));
    gst_buffer_pool_config_set_params(config, caps, planeSize, 1, 1);
    gst_buffer_pool_set_config(GST_BUFFER_POOL(pool), config);
    return ObjectRef<GstBufferPool>(GST_BUFFER_POOL(pool));
}

} // namespace kestrow::gstreamer
