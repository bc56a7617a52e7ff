#include "SurfaceMemory.hpp"

#include "platform/system/System.hpp"

#include <gst/allocators/allocators.h>

namespace kestrow::gstreamer {

namespace {

using Hold = std::shared_ptr<const framesharing::HeldFrame>;

GQuark holdQuark()
{
    static const GQuark quark = g_quark_from_static_string("kestrow-held-frame");
    return quark;
}

void releaseHold(gpointer hold)
{
    std::unique_ptr<Hold>(static_cast<Hold*>(hold));
}

} // namespace

MiniObjectRef<GstMemory> SurfaceMemory::wrap(const Surface& surface)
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
    gst_memory_resize(memory.get(), 0, gsize(surface.bytesPerRow()) * surface.height());
    // Nobody downstream may write into another program's surface.
    GST_MINI_OBJECT_FLAG_SET(memory.get(), GST_MEMORY_FLAG_READONLY);
    return memory;
}

MiniObjectRef<GstMemory> SurfaceMemory::holding(GstMemory* surfaceMemory, std::shared_ptr<const framesharing::HeldFrame> frame)
{
    MiniObjectRef<GstMemory> share(gst_memory_share(surfaceMemory, 0, gssize(surfaceMemory->size)));
    if (!share)
        return nullptr;
    // GLib owns the hold from here and lets it go with the share.
    auto hold = std::make_unique<Hold>(std::move(frame));
    gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(share.get()), holdQuark(), hold.release(), releaseHold);
    return share;
}

} // namespace kestrow::gstreamer
