#include "ExportedSource.hpp"

#include "NodeName.hpp"
#include "VideoParams.hpp"

#include "platform/surface/SurfaceCopy.hpp"

#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

namespace kestrow::pipewire {

using framesharing::FrameClient;

std::expected<std::unique_ptr<ExportedSource>, Error> ExportedSource::create(pw_core* core, pw_loop* loop,
    const framesharing::Description& description, Role role, std::function<void()> failed)
{
    auto uuid = framesharing::stringEntry(description, framesharing::uuidKey).value_or("");
    auto serverName = framesharing::stringEntry(description, framesharing::serverNameKey).value_or("");
    auto application = framesharing::stringEntry(description, framesharing::applicationNameKey).value_or("");
    auto label = nodeNameFor(application.empty() ? serverName : serverName + " (" + application + ")");
    auto source = std::make_unique<ExportedSource>(ConstructionKey(), core, uuid, nodeNameFor(serverName), label, role,
        std::move(failed));

    source->m_newFrames = LoopSource(loop, pw_loop_add_event(loop, [](void* data, uint64_t) {
        static_cast<ExportedSource*>(data)->handleNewFrames();
    }, source.get()));
    if (!source->m_newFrames)
        return std::unexpected(Error::fromErrno("pw_loop_add_event"));
    // The hook may run until the client is stopped, which the destructor does before the event
    // source goes; it only writes the event's eventfd.
    pw_loop* eventLoop = loop;
    spa_source* event = source->m_newFrames.get();
    auto client = FrameClient::create(description, {}, [eventLoop, event](FrameClient&) {
        pw_loop_signal_event(eventLoop, event);
    });
    if (!client)
        return std::unexpected(client.error());
    source->m_client = std::move(*client);
    // A frame that arrived before the hook was set up is picked up here.
    source->m_newFrames.signal();
    return source;
}

ExportedSource::ExportedSource(ConstructionKey, pw_core* core, std::string uuid, std::string nodeName,
    std::string description, Role role, std::function<void()> failed)
    : m_core(core)
    , m_uuid(std::move(uuid))
    , m_nodeName(std::move(nodeName))
    , m_description(std::move(description))
    , m_role(role)
    , m_failedHandler(std::move(failed))
{
}

ExportedSource::~ExportedSource()
{
    if (m_client)
        m_client->stop();
    m_listener.remove();
    m_stream.reset();
    m_newFrames.reset();
}

bool ExportedSource::isValid() const
{
    return !m_failed && m_client && m_client->isValid();
}

void ExportedSource::handleNewFrames()
{
    auto size = ringSize();
    if (!size)
        return;
    if (!m_stream) {
        if (auto connected = connectStream(*size); !connected)
            fail();
        return;
    }
    if (*size != m_offered) {
        // The format follows; the frames of the new size are sent once it is negotiated.
        m_offered = *size;
        VideoParams params;
        const spa_pod* format = params.exportFormat(size->width, size->height);
        pw_stream_update_params(m_stream.get(), &format, 1);
        return;
    }
    triggerIfReady();
}

std::optional<ExportedSource::Size> ExportedSource::ringSize() const
{
    auto geometry = m_client->ringGeometry();
    if (!geometry)
        return std::nullopt;
    return Size { geometry->width, geometry->height };
}

void ExportedSource::fail()
{
    if (std::exchange(m_failed, true) || !m_failedHandler)
        return;
    m_failedHandler();
}

std::expected<void, Error> ExportedSource::connectStream(Size size)
{
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video",
        PW_KEY_MEDIA_CLASS, "Video/Source",
        PW_KEY_NODE_NAME, m_nodeName.c_str(),
        PW_KEY_NODE_DESCRIPTION, m_description.c_str(),
        "kestrow.source.uuid", m_uuid.c_str(),
        nullptr);
    if (m_role == Role::camera)
        pw_properties_set(properties, PW_KEY_MEDIA_ROLE, "Camera");
    m_stream.reset(pw_stream_new(m_core, m_nodeName.c_str(), properties));
    if (!m_stream)
        return std::unexpected(Error::fromErrno("pw_stream_new"));
    pw_stream_add_listener(m_stream.get(), m_listener.get(), streamEvents(), this);

    m_offered = size;
    VideoParams params;
    const spa_pod* format = params.exportFormat(size.width, size.height);
    int result = pw_stream_connect(m_stream.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), &format, 1);
    if (result < 0)
        return std::unexpected(Error::withCode("pw_stream_connect", -result));
    return {};
}

void ExportedSource::triggerIfReady()
{
    if (m_streaming && m_negotiated == m_offered && m_sequence.hasNewFrame(*m_client))
        pw_stream_trigger_process(m_stream.get());
}

void ExportedSource::sendNewestFrame()
{
    // The ring's size is checked before a frame is taken, so that a frame of a size that is not
    // negotiated yet stays for the cycle after the renegotiation.
    if (ringSize() != m_negotiated || !m_sequence.hasNewFrame(*m_client))
        return;
    pw_buffer* buffer = pw_stream_dequeue_buffer(m_stream.get());
    if (!buffer)
        return; // every buffer is with the consumer: the next frame's cycle tries again
    spa_data& block = buffer->buffer->datas[0];
    auto frame = m_sequence.takeNewest(*m_client);
    uint32_t rowBytes = m_negotiated.width * 4;
    bool copied = false;
    if (frame && block.data && block.chunk) {
        Surface& surface = *frame->held->surface();
        auto pixels = surface.map();
        std::span<std::byte> target(static_cast<std::byte*>(block.data), block.maxsize);
        copied = pixels && surface.width() == m_negotiated.width && surface.height() == m_negotiated.height
            && copyRows(*pixels, surface.bytesPerRow(), target, rowBytes, { rowBytes, m_negotiated.height });
    }
    if (copied) {
        block.chunk->offset = 0;
        block.chunk->size = rowBytes * m_negotiated.height;
        block.chunk->stride = int32_t(rowBytes);
        block.chunk->flags = SPA_CHUNK_FLAG_NONE;
    } else if (block.chunk) {
        block.chunk->size = 0;
        block.chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
    }
    if (auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = copied && frame->dropped > 0 ? SPA_META_HEADER_FLAG_DISCONT : 0;
        header->offset = 0;
        header->pts = copied ? int64_t(frame->held->timestamp()) : -1;
        header->dts_offset = 0;
        header->seq = copied ? frame->sequence : 0;
    }
    // The frame is let go before the consumer is given the copy.
    frame.reset();
    pw_stream_queue_buffer(m_stream.get(), buffer);
}

void ExportedSource::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto* self = static_cast<ExportedSource*>(data);
    self->m_streaming = state == PW_STREAM_STATE_STREAMING;
    if (state == PW_STREAM_STATE_ERROR)
        self->fail();
    if (self->m_streaming) {
        // A consumer that links now gets the newest frame at once, not at the publisher's next.
        self->m_sequence.startOver();
        self->triggerIfReady();
    }
}

void ExportedSource::onParamChanged(void* data, uint32_t id, const spa_pod* param)
{
    auto* self = static_cast<ExportedSource*>(data);
    if (id != SPA_PARAM_Format || !param)
        return;
    spa_video_info_raw format {};
    if (spa_format_video_raw_parse(param, &format) < 0)
        return;
    // A late answer to an earlier offer (its size differs) is left for the renegotiation that
    // follows it.
    Size size { format.size.width, format.size.height };
    if (size != self->m_offered)
        return;
    self->m_negotiated = size;
    VideoParams params;
    const spa_pod* buffers[] = { params.exportBuffers(size.width, size.height), params.headerMeta() };
    pw_stream_update_params(self->m_stream.get(), buffers, 2);
}

void ExportedSource::onAddBuffer(void* data, pw_buffer*)
{
    // Buffers of a renegotiated size: the frame that waited for them goes now.
    static_cast<ExportedSource*>(data)->triggerIfReady();
}

void ExportedSource::onProcess(void* data)
{
    static_cast<ExportedSource*>(data)->sendNewestFrame();
}

const pw_stream_events* ExportedSource::streamEvents()
{
    static const pw_stream_events events = [] {
        pw_stream_events e {};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.param_changed = onParamChanged;
        e.add_buffer = onAddBuffer;
        e.process = onProcess;
        return e;
    }();
    return &events;
}

} // namespace kestrow::pipewire
