/*
 * Implements a live GStreamer push source that turns frames from a SourceReceiver into BGRA
 * buffers. start() makes the receiver from a copy of the selector, create() waits on it,
 * renegotiates when the frame size changes and either wraps the surface's memory or copies its
 * pixels, and stop() drops it. A surface is wrapped only when the previously held frame has been
 * freed, which limits how much of the sender's ring downstream can tie up. Properties and the
 * announced size are shared between threads under the object lock, while the layout, the pool and
 * the counters belong to streaming.
 */
#include "KestrowSrc.hpp"

#include "FrameCopy.hpp"
#include "GstRef.hpp"
#include "StringProperty.hpp"
#include "SourceReceiver.hpp"
#include "SurfaceMemory.hpp"

#include "platform/framesharing/FrameRing.hpp"

#include <gst/video/video.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace kestrow;
using namespace kestrow::gstreamer;
using kestrow::framesharing::HeldFrame;
using kestrow::framesharing::SourceSelector;

GST_DEBUG_CATEGORY_STATIC(kestrow_src_debug);
#define GST_CAT_DEFAULT kestrow_src_debug

namespace {

enum Property {
    // GObject reserves property id 0, so the installed ones start at 1.
    propertyZero,
    propertyServerName,
    propertyApplicationName,
    propertyUuid,
    propertyEosOnDisconnect,
};

// Surfaces may be as large as the surface layer allows; the protocol's senders keep to 8192.
#define KESTROW_SRC_CAPS                                                                                     \
    "video/x-raw, format = (string) BGRA, width = (int) [ 1, 32768 ], height = (int) [ 1, 32768 ], " \
    "framerate = (fraction) 0/1, pixel-aspect-ratio = (fraction) 1/1"

// A framerate of 0/1 means a variable rate: frames come when the sender publishes them, and each
// buffer's own timestamp says when it is due.
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(KESTROW_SRC_CAPS));

struct SrcState {
    // Properties, under the object lock.
    SourceSelector selector;
    bool eosOnDisconnect = false;
    // The size that caps announce; 0 until the first frame. Under the object lock: caps queries
    // come from any thread.
    uint32_t width = 0;
    uint32_t height = 0;

    // Made in start(), dropped in stop(); in between, the streaming thread uses it.
    std::shared_ptr<SourceReceiver> receiver;

    // The streaming thread's own.
    GstVideoInfo info {};
    // Set from the allocation query. Without it, a surface can be held only if its stride equals
    // the one that the caps imply.
    bool downstreamReadsVideoMeta = false;
    // The pool of copies, for the negotiated caps.
    ObjectRef<GstBufferPool> copies;
    // The memory of each surface of the ring being received, by surface ID.
    std::vector<std::pair<uint64_t, MiniObjectRef<GstMemory>>> surfaceMemories;
    // The frame that the last held buffer holds; expired once downstream freed it.
    std::weak_ptr<const HeldFrame> lastHeld;
    // The lower bound for the next buffer's time, cleared by start() so that a new run is not held
    // to the old one's times.
    GstClockTime lastPts = GST_CLOCK_TIME_NONE;
    // Totals since start(), both reported in the QoS messages.
    uint64_t pushed = 0;
    uint64_t dropped = 0;
};

} // namespace

// GObject allocates this as raw zeroed memory and runs no C++ constructor or destructor, so
// gst_kestrow_src_init and finalize do that for state by hand.
struct _GstKestrowSrc {
    GstPushSrc parent;
    SrcState state;
};

G_DEFINE_TYPE(GstKestrowSrc, gst_kestrow_src, GST_TYPE_PUSH_SRC)

namespace {

SrcState& stateOf(gpointer object)
{
    return GST_KESTROW_SRC(object)->state;
}

// A changed selector takes effect at the next start(), which copies it; eosOnDisconnect is read
// afresh each time a source goes away.
void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    auto& state = stateOf(object);
    GST_OBJECT_LOCK(object);
    switch (id) {
    case propertyServerName: setStringProperty(state.selector.serverName, value); break;
    case propertyApplicationName: setStringProperty(state.selector.applicationName, value); break;
    case propertyUuid: setStringProperty(state.selector.uuid, value); break;
    case propertyEosOnDisconnect: state.eosOnDisconnect = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(object);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    auto& state = stateOf(object);
    GST_OBJECT_LOCK(object);
    switch (id) {
    case propertyServerName: getStringProperty(state.selector.serverName, value); break;
    case propertyApplicationName: getStringProperty(state.selector.applicationName, value); break;
    case propertyUuid: getStringProperty(state.selector.uuid, value); break;
    case propertyEosOnDisconnect: g_value_set_boolean(value, state.eosOnDisconnect); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(object);
}

void finalize(GObject* object)
{
    std::destroy_at(&stateOf(object));
    // Chaining up is required: the parent classes release their own fields there.
    G_OBJECT_CLASS(gst_kestrow_src_parent_class)->finalize(object);
}

gboolean start(GstBaseSrc* source)
{
    auto& state = stateOf(source);
    GST_OBJECT_LOCK(source);
    // Copied under the lock so that the receiver can be created without holding it.
    auto selector = state.selector;
    // A size left from an earlier run would let negotiate() announce it before the new source has
    // sent a frame.
    state.width = state.height = 0;
    GST_OBJECT_UNLOCK(source);
    auto receiver = SourceReceiver::create(std::move(selector));
    if (!receiver) {
        GST_ELEMENT_ERROR(source, RESOURCE, OPEN_READ, ("Cannot watch the frame-sharing directory."),
            ("%s", receiver.error().message().c_str()));
        return FALSE;
    }
    state.receiver = std::move(*receiver);
    state.lastPts = GST_CLOCK_TIME_NONE;
    state.pushed = state.dropped = 0;
    return TRUE;
}

gboolean stop(GstBaseSrc* source)
{
    auto& state = stateOf(source);
    state.receiver.reset();
    state.surfaceMemories.clear();
    state.lastHeld.reset();
    // Deactivating frees the pool's idle buffers; those still downstream are freed when they come
    // back.
    if (state.copies)
        gst_buffer_pool_set_active(state.copies.get(), FALSE);
    state.copies.reset();
    return TRUE;
}

// Called from another thread to break create() out of its wait: next() then ends with
// Stop::interrupted, which create() returns as GST_FLOW_FLUSHING. unlockStop() undoes this before
// streaming goes on.
gboolean unlock(GstBaseSrc* source)
{
    if (auto& receiver = stateOf(source).receiver)
        receiver->interrupt();
    return TRUE;
}

gboolean unlockStop(GstBaseSrc* source)
{
    if (auto& receiver = stateOf(source).receiver)
        receiver->resume();
    return TRUE;
}

// Starts from the template caps and replaces the size ranges once a frame has told the size, so a
// 1920x1080 source answers with exactly those values. The caller owns the result.
GstCaps* getCaps(GstBaseSrc* source, GstCaps* filter)
{
    auto& state = stateOf(source);
    GST_OBJECT_LOCK(source);
    uint32_t width = state.width;
    uint32_t height = state.height;
    GST_OBJECT_UNLOCK(source);
    GstCaps* caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(source));
    if (width != 0) {
        // Template caps are shared, so they must be made writable, by a copy if need be, before
        // they are changed.
        caps = gst_caps_make_writable(caps);
        gst_caps_set_simple(caps, "width", G_TYPE_INT, int(width), "height", G_TYPE_INT, int(height), nullptr);
    }
    if (filter) {
        // With the filter first, the result keeps the caller's order of preference. It is a new
        // reference, so the old caps are dropped here.
        GstCaps* intersection = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = intersection;
    }
    return caps;
}

gboolean negotiate(GstBaseSrc* source)
{
    // Nothing to announce before the first frame tells the size; create() negotiates then.
    GST_OBJECT_LOCK(source);
    bool sized = stateOf(source).width != 0;
    GST_OBJECT_UNLOCK(source);
    // The lock must be free by now: the parent's negotiation queries the caps, which leads back to
    // getCaps(), and the object lock is not recursive.
    return sized ? GST_BASE_SRC_CLASS(gst_kestrow_src_parent_class)->negotiate(source) : TRUE;
}

// Runs within negotiation, so state.info and the pool match the new caps by the time create()
// compares strides or copies a frame.
gboolean decideAllocation(GstBaseSrc* source, GstQuery* query)
{
    auto& state = stateOf(source);
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    if (!caps)
        return TRUE;
    if (!gst_video_info_from_caps(&state.info, caps))
        return FALSE;
    state.downstreamReadsVideoMeta = gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);

    // Copies go into buffers of a pool of our own, as many as downstream keeps at once.
    if (state.copies)
        gst_buffer_pool_set_active(state.copies.get(), FALSE);
    // The constructor returns a reference of our own (it sinks the floating one itself).
    state.copies.reset(gst_video_buffer_pool_new());
    GstStructure* config = gst_buffer_pool_get_config(state.copies.get());
    // Two buffers are allocated up front, and a maximum of 0 means no limit, so acquiring one does
    // not block while downstream keeps earlier copies.
    gst_buffer_pool_config_set_params(config, caps, guint(GST_VIDEO_INFO_SIZE(&state.info)), 2, 0);
    // set_config takes ownership of config even when it fails, so there is nothing to free here.
    // It has to come before activation, as an active pool cannot be reconfigured.
    if (!gst_buffer_pool_set_config(state.copies.get(), config) || !gst_buffer_pool_set_active(state.copies.get(), TRUE)) {
        state.copies.reset();
        return FALSE;
    }
    return GST_BASE_SRC_CLASS(gst_kestrow_src_parent_class)->decide_allocation(source, query);
}

// The memory of a surface of the ring, made once per surface.
GstMemory* surfaceMemory(SrcState& state, const Surface& surface)
{
    auto known = std::ranges::find(state.surfaceMemories, surface.surfaceID(), &decltype(state.surfaceMemories)::value_type::first);
    if (known != state.surfaceMemories.end())
        return known->second.get();
    auto memory = SurfaceMemory::wrap(surface);
    if (!memory)
        return nullptr;
    // The list keeps the reference, and callers get a borrowed pointer that is good until the list
    // is cleared. A failed wrap is not stored, so the surface's next frame tries again.
    state.surfaceMemories.emplace_back(surface.surfaceID(), std::move(memory));
    return state.surfaceMemories.back().second.get();
}

// A buffer that holds the frame: the surface's memory, with its stride in video meta.
MiniObjectRef<GstBuffer> holdingBuffer(SrcState& state, std::shared_ptr<const HeldFrame> held)
{
    const Surface& surface = *held->surface();
    GstMemory* memory = surfaceMemory(state, surface);
    if (!memory)
        return nullptr;
    // The cached memory belongs to the surface and outlasts single frames; the share is made for
    // this buffer and tied to this frame's hold.
    auto share = SurfaceMemory::holding(memory, held);
    if (!share)
        return nullptr;
    state.lastHeld = held;
    MiniObjectRef<GstBuffer> buffer(gst_buffer_new());
    // Appending takes over the reference, hence release().
    gst_buffer_append_memory(buffer.get(), share.release());
    gsize offsets[GST_VIDEO_MAX_PLANES] = { 0 };
    gint strides[GST_VIDEO_MAX_PLANES] = { gint(surface.bytesPerRow()) };
    gst_buffer_add_video_meta_full(buffer.get(), GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRA, surface.width(),
        surface.height(), 1, offsets, strides);
    return buffer;
}

// The frame's CLOCK_MONOTONIC time in the element's running time: the clock's time now less the
// frame's age, whatever clock the pipeline uses; never before the last one.
GstClockTime presentationTime(GstElement* element, SrcState& state, uint64_t timestamp)
{
    GstClock* clock = gst_element_get_clock(element);
    if (!clock)
        return state.lastPts;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    // Read right after the pipeline clock, because any delay between the two readings adds to the
    // error. Only the age is carried from one clock to the other, so their origins need not agree.
    uint64_t monotonicNow = framesharing::ring::monotonicNanoseconds();
    // A timestamp ahead of this reading counts as age 0 instead of wrapping the unsigned
    // difference; the two subtractions below are clamped the same way. With the clock at 50 s, an
    // age of 20 ms and a base time of 40 s, captured is 49.98 s and pts 9.98 s. Had the last pts
    // been 9.99 s, the result would be 9.99 s.
    uint64_t age = monotonicNow > timestamp ? monotonicNow - timestamp : 0;
    GstClockTime base = gst_element_get_base_time(element);
    GstClockTime captured = now > age ? now - age : 0;
    GstClockTime pts = captured > base ? captured - base : 0;
    if (GST_CLOCK_TIME_IS_VALID(state.lastPts))
        pts = std::max(pts, state.lastPts);
    state.lastPts = pts;
    return pts;
}

// Tells the pipeline of frames that never reached the element.
void postDropped(GstBaseSrc* source, SrcState& state, uint64_t dropped, GstClockTime pts)
{
    state.dropped += dropped;
    // The time of the frame that did arrive stands for running time, stream time and timestamp
    // alike. The duration is left unknown, as a variable rate gives none.
    GstMessage* qos = gst_message_new_qos(GST_OBJECT(source), TRUE, pts, pts, pts, GST_CLOCK_TIME_NONE);
    gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, state.pushed, state.dropped);
    gst_element_post_message(GST_ELEMENT(source), qos);
}

GstFlowReturn create(GstPushSrc* pushSource, GstBuffer** out)
{
    auto* source = GST_BASE_SRC(pushSource);
    auto& state = stateOf(source);
    std::optional<SourceReceiver::Frame> frame;
    // Leaves with a frame or returns. Any error but an interrupt counts as the source going away,
    // after which the loop waits for another unless eosOnDisconnect is set.
    while (!frame) {
        auto next = state.receiver->next();
        if (next) {
            frame = std::move(*next);
        } else if (next.error() == SourceReceiver::Stop::interrupted) {
            return GST_FLOW_FLUSHING;
        } else {
            GST_OBJECT_LOCK(source);
            bool eos = state.eosOnDisconnect;
            GST_OBJECT_UNLOCK(source);
            GST_INFO_OBJECT(source, "the source went away; %s", eos ? "ending the stream" : "waiting for another");
            if (eos)
                return GST_FLOW_EOS;
        }
    }
    // Copied out because frame is reset before the buffer is stamped. The surface reference below
    // is likewise good only until that reset.
    uint64_t sequence = frame->sequence;
    uint64_t dropped = frame->dropped;
    bool firstOfSource = frame->firstOfSource;
    Surface& surface = *frame->held->surface();

    GST_OBJECT_LOCK(source);
    bool resized = surface.width() != state.width || surface.height() != state.height;
    // Stored before negotiating, since negotiate() and getCaps() read the size from here. start()
    // left it at 0, so the first frame counts as resized and brings the first real negotiation.
    state.width = surface.width();
    state.height = surface.height();
    GST_OBJECT_UNLOCK(source);
    if (resized && !gst_base_src_negotiate(source))
        return GST_FLOW_NOT_NEGOTIATED;
    // Surfaces of an earlier ring never come again.
    if (frame->newRing)
        state.surfaceMemories.clear();

    // A reader that ignores video meta assumes the stride of the caps. For a width of 1366 that is
    // 5464 bytes; if the surface's rows were 5504 apart, each row would be read 40 bytes further
    // off, so such a surface is copied instead.
    bool layoutReadable = state.downstreamReadsVideoMeta || int(surface.bytesPerRow()) == GST_VIDEO_INFO_PLANE_STRIDE(&state.info, 0);
    MiniObjectRef<GstBuffer> buffer;
    // A sender can run out of surfaces to draw into when clients hold them, so one held frame at a
    // time is the limit here. If downstream queues three buffers, the first may be held and the
    // next two are copies, until the first is freed.
    if (layoutReadable && state.lastHeld.expired()) {
        buffer = holdingBuffer(state, frame->held);
    } else {
        buffer = FrameCopy::fromSurface(state.info, surface, state.copies.get());
    }
    // Either path may have given null; a failed hold is not tried again as a copy but ends the
    // stream with an error.
    if (!buffer) {
        GST_ELEMENT_ERROR(source, RESOURCE, READ, ("Cannot read the source's frame."), (nullptr));
        return GST_FLOW_ERROR;
    }
    uint64_t timestamp = frame->held->timestamp();
    frame.reset(); // a copy needs the hold no longer; a held buffer keeps its own

    GstClockTime pts = presentationTime(GST_ELEMENT(source), state, timestamp);
    GST_BUFFER_PTS(buffer.get()) = pts;
    // Offsets follow the sender's sequence, so frame 7 spans 7 to 8 and a dropped frame shows as a
    // gap.
    GST_BUFFER_OFFSET(buffer.get()) = sequence;
    GST_BUFFER_OFFSET_END(buffer.get()) = sequence + 1;
    // Tells downstream that this buffer does not continue the one before it, either because frames
    // were lost or because another source has begun.
    if (dropped > 0 || firstOfSource)
        GST_BUFFER_FLAG_SET(buffer.get(), GST_BUFFER_FLAG_DISCONT);
    // Counted before postDropped(), so its totals include this buffer.
    ++state.pushed;
    if (dropped > 0)
        postDropped(source, state, dropped, pts);
    *out = buffer.release();
    return GST_FLOW_OK;
}

} // namespace

static void gst_kestrow_src_init(GstKestrowSrc* self)
{
    std::construct_at(&self->state);
    // A live source gives no buffers while paused, so the pipeline does not wait for it to
    // preroll.
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    // Segments must be in time format, because create() stamps buffers with running times.
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

static void gst_kestrow_src_class_init(GstKestrowSrcClass* klass)
{
    GST_DEBUG_CATEGORY_INIT(kestrow_src_debug, "kestrowsrc", 0, "Kestrow frame-sharing source");
    auto* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = setProperty;
    objectClass->get_property = getProperty;
    objectClass->finalize = finalize;

    // GST_PARAM_MUTABLE_READY announces that changes belong in READY or below, which fits start()
    // taking its copy of the selector.
    auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(objectClass, propertyServerName,
        g_param_spec_string("server-name", "Server name", "Receive a source with this server name (any when unset)",
            nullptr, flags));
    g_object_class_install_property(objectClass, propertyApplicationName,
        g_param_spec_string("application-name", "Application name",
            "Receive a source of the application with this name (any when unset)", nullptr, flags));
    g_object_class_install_property(objectClass, propertyUuid,
        g_param_spec_string("uuid", "UUID", "Receive the source with this UUID, as kestrow-fs-list shows it (any when unset)",
            nullptr, flags));
    // The default given here is only what the property reports as its default. Nothing applies it
    // to the object, so it has to agree with the initial value in SrcState.
    g_object_class_install_property(objectClass, propertyEosOnDisconnect,
        g_param_spec_boolean("eos-on-disconnect", "End of stream on disconnect",
            "End the stream when the source goes away, instead of waiting for a matching source", FALSE, flags));

    auto* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(elementClass, "Kestrow frame-sharing source", "Source/Video",
        "Receives the whole frames of a frame-sharing server, holding them in its memory while it can (no copy), copying them while downstream keeps an earlier one", "Kestrow");
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);

    auto* baseClass = GST_BASE_SRC_CLASS(klass);
    baseClass->start = start;
    baseClass->stop = stop;
    baseClass->unlock = unlock;
    baseClass->unlock_stop = unlockStop;
    baseClass->get_caps = getCaps;
    baseClass->negotiate = negotiate;
    baseClass->decide_allocation = decideAllocation;
    // Overrides create rather than fill, because the element supplies the buffer itself: a wrapped
    // surface or one from its own pool.
    GST_PUSH_SRC_CLASS(klass)->create = create;
}
