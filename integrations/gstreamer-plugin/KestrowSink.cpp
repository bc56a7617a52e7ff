#include "KestrowSink.hpp"

#include "FrameCopy.hpp"
#include "StringProperty.hpp"

#include "platform/framesharing/FrameServer.hpp"

#include <gst/video/video.h>

#include <memory>
#include <optional>
#include <string>

using namespace kestrow;
using namespace kestrow::gstreamer;
using kestrow::framesharing::FrameServer;

GST_DEBUG_CATEGORY_STATIC(kestrow_sink_debug);
#define GST_CAT_DEFAULT kestrow_sink_debug

namespace {

enum Property {
    propertyZero,
    propertyServerName,
    propertyApplicationName,
    propertyUuid,
};

// The protocol's limit on each side.
#define KESTROW_SINK_CAPS                                                                                           \
    "video/x-raw, format = (string) { BGRA, BGRx }, width = (int) [ 1, 8192 ], height = (int) [ 1, 8192 ], " \
    "framerate = (fraction) [ 0/1, MAX ]"

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(KESTROW_SINK_CAPS));

// A buffer as the render that follows its preroll gets it: the same object with the same times
// and offset. An address alone could be a pool's next buffer, once the prerolled one was dropped
// unrendered (flushed, or too late) and went back to its pool; no upstream gives that one the
// times and offset of the frame before it. The buffer is not held: that could stall a small pool.
struct BufferIdentity {
    const GstBuffer* buffer = nullptr;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClockTime dts = GST_CLOCK_TIME_NONE;
    guint64 offset = GST_BUFFER_OFFSET_NONE;

    static BufferIdentity of(const GstBuffer* buffer)
    {
        return { buffer, GST_BUFFER_PTS(buffer), GST_BUFFER_DTS(buffer), GST_BUFFER_OFFSET(buffer) };
    }
    bool operator==(const BufferIdentity&) const = default;
};

struct SinkState {
    // Properties, and the server, under the object lock.
    std::optional<std::string> serverName;
    std::optional<std::string> applicationName;
    std::shared_ptr<FrameServer> server;

    // The streaming thread's own: the negotiated layout and the size of the ring made for it.
    GstVideoInfo info {};
    uint32_t ringWidth = 0;
    uint32_t ringHeight = 0;
    // Whether the frame being shown is the preroll one, and which buffer preroll published.
    bool showingPreroll = false;
    std::optional<BufferIdentity> prerolled;
};

} // namespace

struct _GstKestrowSink {
    GstVideoSink parent;
    SinkState state;
};

G_DEFINE_TYPE(GstKestrowSink, gst_kestrow_sink, GST_TYPE_VIDEO_SINK)

namespace {

SinkState& stateOf(gpointer object)
{
    return GST_KESTROW_SINK(object)->state;
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    auto& state = stateOf(object);
    GST_OBJECT_LOCK(object);
    switch (id) {
    case propertyServerName: setStringProperty(state.serverName, value); break;
    case propertyApplicationName: setStringProperty(state.applicationName, value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(object);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    auto& state = stateOf(object);
    GST_OBJECT_LOCK(object);
    switch (id) {
    case propertyServerName: getStringProperty(state.serverName, value); break;
    case propertyApplicationName: getStringProperty(state.applicationName, value); break;
    case propertyUuid: g_value_set_string(value, state.server ? state.server->uuid().c_str() : nullptr); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(object);
}

void finalize(GObject* object)
{
    std::destroy_at(&stateOf(object));
    G_OBJECT_CLASS(gst_kestrow_sink_parent_class)->finalize(object);
}

std::shared_ptr<FrameServer> currentServer(GstBaseSink* sink)
{
    GST_OBJECT_LOCK(sink);
    auto server = stateOf(sink).server;
    GST_OBJECT_UNLOCK(sink);
    return server;
}

gboolean start(GstBaseSink* sink)
{
    auto& state = stateOf(sink);
    GST_OBJECT_LOCK(sink);
    std::string name = state.serverName.value_or(GST_OBJECT_NAME(sink));
    FrameServer::Options options { .applicationName = state.applicationName };
    GST_OBJECT_UNLOCK(sink);
    auto server = FrameServer::create(std::move(name), options);
    if (!server) {
        GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_WRITE, ("Cannot publish the frame server."),
            ("%s", server.error().message().c_str()));
        return FALSE;
    }
    GST_OBJECT_LOCK(sink);
    state.server = std::move(*server);
    GST_OBJECT_UNLOCK(sink);
    return TRUE;
}

gboolean stop(GstBaseSink* sink)
{
    auto& state = stateOf(sink);
    GST_OBJECT_LOCK(sink);
    auto server = std::move(state.server);
    GST_OBJECT_UNLOCK(sink);
    state.ringWidth = state.ringHeight = 0;
    state.prerolled.reset();
    if (server)
        server->stop();
    return TRUE;
}

gboolean setCaps(GstBaseSink* sink, GstCaps* caps)
{
    auto& state = stateOf(sink);
    if (!gst_video_info_from_caps(&state.info, caps))
        return FALSE;
    auto width = uint32_t(GST_VIDEO_INFO_WIDTH(&state.info));
    auto height = uint32_t(GST_VIDEO_INFO_HEIGHT(&state.info));
    if (width == state.ringWidth && height == state.ringHeight)
        return TRUE;
    auto server = currentServer(sink);
    if (!server)
        return FALSE;
    if (auto made = server->makeRing(width, height); !made) {
        GST_ELEMENT_ERROR(sink, RESOURCE, NO_SPACE_LEFT, ("Cannot allocate %ux%u surfaces.", width, height),
            ("%s", made.error().message().c_str()));
        return FALSE;
    }
    state.ringWidth = width;
    state.ringHeight = height;
    return TRUE;
}

gboolean proposeAllocation(GstBaseSink*, GstQuery* query)
{
    // Any stride can be copied from.
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    return TRUE;
}

// A video sink shows the buffer it prerolls with (unless show-preroll-frame is off) and renders
// that same buffer again once playing. A frame-sharing server would publish it twice, and clients
// would take the second for a new frame: the render of the buffer that preroll published is skipped.
GstFlowReturn preroll(GstBaseSink* sink, GstBuffer* buffer)
{
    auto& state = stateOf(sink);
    state.prerolled.reset();
    state.showingPreroll = true;
    GstFlowReturn result = GST_BASE_SINK_CLASS(gst_kestrow_sink_parent_class)->preroll(sink, buffer);
    state.showingPreroll = false;
    return result;
}

GstFlowReturn showFrame(GstVideoSink* videoSink, GstBuffer* buffer)
{
    auto* sink = GST_BASE_SINK(videoSink);
    auto& state = stateOf(sink);
    if (!state.showingPreroll) {
        bool published = state.prerolled == BufferIdentity::of(buffer);
        state.prerolled.reset();
        if (published)
            return GST_FLOW_OK;
    }
    auto server = currentServer(sink);
    if (!server || state.ringWidth == 0)
        return GST_FLOW_NOT_NEGOTIATED;
    auto frame = server->beginFrame();
    if (!frame) {
        GST_LOG_OBJECT(sink, "clients hold every other surface; skipping a frame");
        return GST_FLOW_OK;
    }
    bool opaque = GST_VIDEO_INFO_FORMAT(&state.info) == GST_VIDEO_FORMAT_BGRx;
    if (!FrameCopy::intoSurface(state.info, buffer, *frame->surface(), opaque ? AlphaHandling::opaque : AlphaHandling::kept)) {
        GST_ELEMENT_ERROR(sink, STREAM, FAILED, ("Cannot read the frame."), (nullptr));
        return GST_FLOW_ERROR;
    }
    server->publish(std::move(*frame));
    if (state.showingPreroll)
        state.prerolled = BufferIdentity::of(buffer);
    return GST_FLOW_OK;
}

} // namespace

static void gst_kestrow_sink_init(GstKestrowSink* self)
{
    std::construct_at(&self->state);
}

static void gst_kestrow_sink_class_init(GstKestrowSinkClass* klass)
{
    GST_DEBUG_CATEGORY_INIT(kestrow_sink_debug, "kestrowsink", 0, "Kestrow frame-sharing sink");
    auto* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = setProperty;
    objectClass->get_property = getProperty;
    objectClass->finalize = finalize;

    auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(objectClass, propertyServerName,
        g_param_spec_string("server-name", "Server name", "The name to publish the server under (default: the element's name)",
            nullptr, flags));
    g_object_class_install_property(objectClass, propertyApplicationName,
        g_param_spec_string("application-name", "Application name",
            "The application name to list with the server (default: the program's name)", nullptr, flags));
    g_object_class_install_property(objectClass, propertyUuid,
        g_param_spec_string("uuid", "UUID", "The published server's UUID, while the element runs", nullptr,
            GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    auto* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(elementClass, "Kestrow frame-sharing sink", "Sink/Video",
        "Publishes video as a frame-sharing server, each frame copied once into a surface that no client holds",
        "Kestrow");
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);

    auto* baseClass = GST_BASE_SINK_CLASS(klass);
    baseClass->start = start;
    baseClass->stop = stop;
    baseClass->set_caps = setCaps;
    baseClass->propose_allocation = proposeAllocation;
    baseClass->preroll = preroll;
    GST_VIDEO_SINK_CLASS(klass)->show_frame = showFrame;
}
