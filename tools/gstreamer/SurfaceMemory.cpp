/*
 * Wraps a surface's descriptor as GStreamer memory and tags it with the surface's ID, so that
 * holdsSurface() can later recognise what wrap() made.
 */
#include "SurfaceMemory.hpp"

#include "platform/system/System.hpp"

#include <gst/allocators/allocators.h>

namespace kestrow::gstreamer {

namespace {

GQuark surfaceIDQuark()
{
    static const GQuark quark = g_quark_from_static_string("kestrow-surface-id");
    return quark;
}

void freeSurfaceID(gpointer id)
{
    g_free(id);
}

} // namespace

MiniObjectRef<GstMemory> SurfaceMemory::wrap(const Surface& surface, Access access)
{
    auto fd = system::dup(surface.fd());
    if (!fd)
        return nullptr;
    ObjectRef<GstAllocator> allocator(gst_fd_allocator_new());
    // The memory closes the duplicate when it is freed; the mapping stays until then.
    MiniObjectRef<GstMemory> memory(gst_fd_allocator_alloc(allocator.get(), fd->release(), surface.allocationSize(),
        GST_FD_MEMORY_FLAG_KEEP_MAPPED));
    if (!memory)
        return nullptr;
    // The allocation may be larger than the plane: at 400 bytes per row and 10 rows, 4000 bytes
    // stay visible even if 4096 were allocated.
    gst_memory_resize(memory.get(), 0, gsize(surface.bytesPerRow()) * surface.height());
    if (access == Access::readOnly)
        GST_MINI_OBJECT_FLAG_SET(memory.get(), GST_MEMORY_FLAG_READONLY);
    // The 64-bit ID gets its own heap block, because a pointer may be too narrow to carry it;
    // freeSurfaceID releases it with the memory.
    auto* id = g_new(guint64, 1);
    *id = surface.surfaceID();
    gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(memory.get()), surfaceIDQuark(), id, freeSurfaceID);
    return memory;
}

bool SurfaceMemory::holdsSurface(GstMemory* memory, const Surface& surface)
{
    auto* id = static_cast<guint64*>(gst_mini_object_get_qdata(GST_MINI_OBJECT_CAST(memory), surfaceIDQuark()));
    // The mark survives a resize, so offset and size are compared too.
    return id && *id == surface.surfaceID() && memory->offset == 0
        && memory->size == gsize(surface.bytesPerRow()) * surface.height();
}

} // namespace kestrow::gstreamer
