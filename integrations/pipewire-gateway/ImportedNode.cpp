/*
 * Receives one PipeWire node's video and republishes it as a frame-sharing source. The stream is
 * connected without a target; a link is made once both the target's id, from the gateway, and the
 * stream's own id, from its state events, are known. The negotiated format then creates the server
 * and its ring, and each process event copies the newest waiting frame into a surface and
 * publishes it. Losing the format or the stream stops the server, while the stream object stays
 * for the next link.
 */
#include "ImportedNode.hpp"

#include "FrameCopy.hpp"
#include "NodeName.hpp"
#include "VideoParams.hpp"

#include <spa/param/video/format-utils.h>

#include <string>

namespace kestrow::pipewire {

std::expected<std::unique_ptr<ImportedNode>, Error> ImportedNode::create(pw_core* core, std::string target)
{
    auto node = std::make_unique<ImportedNode>(ConstructionKey(), core, std::move(target));
    auto nodeName = "kestrow-import." + nodeNameFor(node->m_target);
    auto description = "Kestrow import of " + nodeNameFor(node->m_target);
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video",
        PW_KEY_MEDIA_CATEGORY, "Capture",
        PW_KEY_NODE_NAME, nodeName.c_str(),
        PW_KEY_NODE_DESCRIPTION, description.c_str(),
        nullptr);
    node->m_stream.reset(pw_stream_new(core, nodeName.c_str(), properties));
    if (!node->m_stream)
        return std::unexpected(Error::fromErrno("pw_stream_new"));
    pw_stream_add_listener(node->m_stream.get(), node->m_listener.get(), streamEvents(), node.get());

    VideoParams params;
    const spa_pod* formats = params.importFormats();
    // Without PW_STREAM_FLAG_AUTOCONNECT the session manager is not asked to pick a source, so the
    // link comes from linkIfReady(). MAP_BUFFERS makes PipeWire map the memory that onProcess()
    // reads through block.data.
    int result = pw_stream_connect(node->m_stream.get(), PW_DIRECTION_INPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, &formats, 1);
    if (result < 0)
        return std::unexpected(Error::withCode("pw_stream_connect", -result));
    return node;
}

ImportedNode::~ImportedNode()
{
    // The listener goes before the stream so that events raised while the stream is destroyed do
    // not reach this half-destroyed object.
    m_link.reset();
    m_listener.remove();
    m_stream.reset();
    stopServer();
}

std::optional<std::string> ImportedNode::serverUuid() const
{
    if (!m_server)
        return std::nullopt;
    return m_server->uuid();
}

void ImportedNode::setTargetNode(std::optional<uint32_t> id)
{
    if (id == m_targetNode)
        return;
    m_targetNode = id;
    // The old link joins the previous node, so it is dropped before a new one is tried. With no
    // id, linkIfReady() returns at once and the import waits unlinked.
    m_link.reset();
    linkIfReady();
}

// Called when either id arrives, since they can come in any order: the first call finds the other
// id missing and returns, the second makes the link. An existing link is left alone.
void ImportedNode::linkIfReady()
{
    if (m_link || !m_targetNode || !m_ownNode)
        return;
    auto output = std::to_string(*m_targetNode);
    auto input = std::to_string(*m_ownNode);
    pw_properties* properties = pw_properties_new(
        PW_KEY_LINK_OUTPUT_NODE, output.c_str(),
        PW_KEY_LINK_INPUT_NODE, input.c_str(),
        nullptr);
    m_link.reset(static_cast<pw_proxy*>(pw_core_create_object(m_core, "link-factory", PW_TYPE_INTERFACE_Link,
        PW_VERSION_LINK, &properties->dict, 0)));
    // pw_core_create_object() only reads the dictionary, so the properties still belong to this
    // function.
    pw_properties_free(properties);
}

void ImportedNode::formatChanged(const spa_pod* param)
{
    spa_video_info_raw format {};
    // A null param means the format was cleared. That, another pixel format or a side of 0 or
    // above maxSide ends the source; the size must be bounded before it reaches makeRing().
    if (!param || spa_format_video_raw_parse(param, &format) < 0
        || (format.format != SPA_VIDEO_FORMAT_BGRx && format.format != SPA_VIDEO_FORMAT_BGRA)
        || format.size.width == 0 || format.size.width > VideoParams::maxSide
        || format.size.height == 0 || format.size.height > VideoParams::maxSide) {
        stopServer();
        return;
    }
    m_format = format;
    // The server is made at the first usable format, so clients see no source before there is a
    // size to offer.
    if (!m_server) {
        auto server = framesharing::FrameServer::create(m_target, { .applicationName = applicationName });
        if (!server)
            return;
        m_server = std::move(*server);
    }
    // A change between BGRx and BGRA at the same size keeps the ring. stopServer() zeroes these
    // sizes, so a new server always gets a ring, even at the size of the old one.
    if (m_ringWidth != format.size.width || m_ringHeight != format.size.height) {
        if (!m_server->makeRing(format.size.width, format.size.height)) {
            stopServer();
            return;
        }
        m_ringWidth = format.size.width;
        m_ringHeight = format.size.height;
    }
    VideoParams params;
    const spa_pod* buffers[] = { params.importBuffers(), params.headerMeta() };
    pw_stream_update_params(m_stream.get(), buffers, 2);
}

// May be called repeatedly, with or without a server.
void ImportedNode::stopServer()
{
    if (m_server)
        m_server->stop();
    m_server.reset();
    m_ringWidth = m_ringHeight = 0;
}

void ImportedNode::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto* self = static_cast<ImportedNode*>(data);
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
        // The stream has no node id until the daemon has bound it, so the id is read on reaching
        // paused or streaming.
        uint32_t id = pw_stream_get_node_id(self->m_stream.get());
        if (id != PW_ID_ANY && self->m_ownNode != id) {
            self->m_ownNode = id;
            self->linkIfReady();
        }
    } else if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        self->stopServer();
    }
}

void ImportedNode::onParamChanged(void* data, uint32_t id, const spa_pod* param)
{
    if (id == SPA_PARAM_Format)
        static_cast<ImportedNode*>(data)->formatChanged(param);
}

void ImportedNode::onProcess(void* data)
{
    auto* self = static_cast<ImportedNode*>(data);
    // Only the newest of the frames waiting is worth a copy; the others go straight back.
    pw_buffer* newest = nullptr;
    // With three buffers waiting, the first two are returned as their successors are dequeued and
    // the third is left in newest.
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->m_stream.get())) {
        if (newest)
            pw_stream_queue_buffer(self->m_stream.get(), newest);
        newest = buffer;
    }
    if (!newest)
        return;
    const spa_data& block = newest->buffer->datas[0];
    if (self->m_server && block.data && block.chunk && (block.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0) {
        ReceivedFrame frame {
            .memory = { static_cast<const std::byte*>(block.data), block.maxsize },
            .offset = block.chunk->offset,
            .size = block.chunk->size,
            .stride = block.chunk->stride,
            .alpha = self->m_format.format == SPA_VIDEO_FORMAT_BGRx ? ReceivedFrame::Alpha::opaque : ReceivedFrame::Alpha::kept,
        };
        // None while clients hold every other surface: this frame is skipped.
        if (auto drawing = self->m_server->beginFrame()) {
            // The copy is measured by the surface's size, not the format's, and publish() is
            // reached only if it succeeds, so clients are not shown a refused frame.
            Surface& surface = *drawing->surface();
            auto memory = surface.map();
            if (memory && copyFrame(frame, surface.width(), surface.height(), *memory, surface.bytesPerRow()))
                self->m_server->publish(std::move(*drawing));
        }
    }
    // Reached whether or not the frame was used; a buffer kept back would leave the producer one
    // fewer to fill.
    pw_stream_queue_buffer(self->m_stream.get(), newest);
}

const pw_stream_events* ImportedNode::streamEvents()
{
    static const pw_stream_events events = [] {
        pw_stream_events e {};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.param_changed = onParamChanged;
        e.process = onProcess;
        return e;
    }();
    return &events;
}

} // namespace kestrow::pipewire
