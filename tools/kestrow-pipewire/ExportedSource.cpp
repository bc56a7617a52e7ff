/*
 * Turns new-frame signals from a frame-sharing client into PipeWire graph cycles whose buffers
 * refer to the publisher's own surface. A signal wakes the loop, which connects a stream, offers a
 * new size or triggers a cycle, depending on how the newest surface differs from the current one.
 * An offered surface becomes the negotiated one when its format comes back; buffers are then bound
 * to it, and each cycle fills in their geometry, time and frame number. The stream callbacks and
 * the frame handler share this state without a lock, so they must stay on the loop's thread.
 */
#include "ExportedSource.hpp"

#include "NodeName.hpp"
#include "VideoParams.hpp"

#include "platform/system/System.hpp"

#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <fcntl.h>
#include <time.h>

namespace kestrow::pipewire {

using framesharing::FrameClient;

namespace {

// The surface's memfd again, opened for reading only: what PipeWire hands to consumers.
std::expected<OwnedFd, Error> readOnlyDescriptor(const Surface& surface)
{
    // Opening through /proc gives a new file description with its own access mode. A duplicate of
    // the descriptor would share the original's mode and so could not be narrowed to reading.
    return system::open("/proc/self/fd/" + std::to_string(surface.fd()), O_RDONLY | O_CLOEXEC);
}

// Seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
int64_t monotonicNanoseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

std::expected<std::unique_ptr<ExportedSource>, Error> ExportedSource::create(
    pw_core* core, pw_loop* loop, const framesharing::Description& description, Role role)
{
    auto uuid = framesharing::stringEntry(description, framesharing::uuidKey).value_or("");
    auto serverName = framesharing::stringEntry(description, framesharing::serverNameKey).value_or("");
    auto application = framesharing::stringEntry(description, framesharing::applicationNameKey).value_or("");
    // Server "Main" of application "Demo" is labelled from "Main (Demo)", and from "Main" alone
    // when no application is named. The node name itself leaves the application out.
    auto label = nodeNameFor(application.empty() ? serverName : serverName + " (" + application + ")");
    // The object is on the heap before any callback is registered, because the event and the
    // stream listener keep its plain address.
    auto source = std::make_unique<ExportedSource>(ConstructionKey(), core, loop, uuid, nodeNameFor(serverName), label, role);

    // The event carries the work from the frame-sharing queue to the loop's thread. Signals that
    // come before the loop wakes are merged into one call, so handleNewFrames looks at the newest
    // state instead of counting frames.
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
    // The half-built source is destroyed on this path with no client set, which is why the
    // destructor tests m_client.
    if (!client)
        return std::unexpected(client.error());
    source->m_client = std::move(*client);
    // A frame that arrived before the hook was set up is picked up here.
    source->m_newFrames.signal();
    return source;
}

ExportedSource::ExportedSource(ConstructionKey, pw_core* core, pw_loop* loop, std::string uuid, std::string nodeName, std::string description, Role role)
    : m_core(core)
    , m_loop(loop)
    , m_uuid(std::move(uuid))
    , m_nodeName(std::move(nodeName))
    , m_description(std::move(description))
    , m_role(role)
{
}

ExportedSource::~ExportedSource()
{
    if (m_client)
        m_client->stop();
    // With the listener gone first, destroying the stream cannot call back into this object.
    // onRemoveBuffer therefore does not run for the remaining buffers, and the map is emptied by
    // hand.
    m_listener.remove();
    m_stream.reset();
    m_buffers.clear();
    m_newFrames.reset();
}

// m_failed is never cleared, so a failed source stays invalid. The gateway's scan drops it, and a
// later scan can export the server again with a new object.
bool ExportedSource::isValid() const
{
    return !m_failed && m_client && m_client->isValid();
}

// Chooses between a new stream, a new format offer and a plain cycle by comparing the newest
// surface with the one last offered or, with no offer open, the negotiated one.
void ExportedSource::handleNewFrames()
{
    auto surface = m_client->newestSurface();
    if (!surface)
        return;
    const Memory* current = m_offered ? m_offered.get() : m_memory.get();
    // A different surface of equal size needs a new stream, since the format would not change and
    // no new buffers would be negotiated. Going from one 640x480 surface to another ends here;
    // going to 800x600 takes the branch below.
    if (!m_stream || !current || (current->surface != surface && current->surface->width() == surface->width()
                                     && current->surface->height() == surface->height())) {
        if (auto connected = connectStream(surface); !connected)
            m_failed = true;
        return;
    }
    if (current->surface != surface) {
        auto readOnly = readOnlyDescriptor(*surface);
        if (!readOnly) {
            m_failed = true;
            return;
        }
        // m_memory keeps the old surface until onParamChanged accepts this offer. Until then
        // triggerIfReady sees that the surfaces differ and starts no cycle. A further resize
        // replaces the offer.
        m_offered = std::make_shared<Memory>(Memory { surface, std::move(*readOnly) });
        VideoParams params;
        const spa_pod* format = params.surfaceFormat(surface->width(), surface->height());
        pw_stream_update_params(m_stream.get(), &format, 1);
        return;
    }
    triggerIfReady();
}

std::expected<void, Error> ExportedSource::connectStream(const std::shared_ptr<Surface>& surface)
{
    // Detaching the listener first keeps the old stream's end from reaching the callbacks, so the
    // state they would have updated is reset here instead.
    m_listener.remove();
    m_stream.reset();
    m_buffers.clear();
    m_memory.reset();
    m_streaming = false;

    auto readOnly = readOnlyDescriptor(*surface);
    if (!readOnly)
        return std::unexpected(readOnly.error());
    // The surface starts as an offer: m_memory stays empty, and no cycle is triggered, until a
    // consumer settles the format.
    m_offered = std::make_shared<Memory>(Memory { surface, std::move(*readOnly) });

    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video",
        PW_KEY_MEDIA_CLASS, "Video/Source",
        PW_KEY_NODE_NAME, m_nodeName.c_str(),
        PW_KEY_NODE_DESCRIPTION, m_description.c_str(),
        "kestrow.source.uuid", m_uuid.c_str(),
        nullptr);
    if (m_role == Role::camera)
        pw_properties_set(properties, PW_KEY_MEDIA_ROLE, "Camera");
    // The stream takes ownership of properties, so they are not freed here.
    m_stream.reset(pw_stream_new(m_core, m_nodeName.c_str(), properties));
    if (!m_stream)
        return std::unexpected(Error::fromErrno("pw_stream_new"));
    pw_stream_add_listener(m_stream.get(), m_listener.get(), streamEvents(), this);

    VideoParams params;
    const spa_pod* format = params.surfaceFormat(surface->width(), surface->height());
    // Without PW_STREAM_FLAG_RT_PROCESS the process callback runs on the main loop rather than the
    // realtime thread, which is what lets onProcess use m_buffers and m_memory unlocked.
    int result = pw_stream_connect(m_stream.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS), &format, 1);
    if (result < 0)
        return std::unexpected(Error::withCode("pw_stream_connect", -result));
    return {};
}

void ExportedSource::triggerIfReady()
{
    if (!m_streaming || !m_memory)
        return;
    auto surface = m_client->newestSurface();
    // Skips a surface still waiting for its format, and a frame already sent. If frames 5 and 6
    // share one wake-up, the cycle sends 6, and a late signal for either finds nothing to do.
    if (surface != m_memory->surface || m_client->newestFrameNumber() == m_sentFrame)
        return;
    pw_stream_trigger_process(m_stream.get());
}

void ExportedSource::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto* self = static_cast<ExportedSource*>(data);
    // Any state other than streaming, such as a pause after the consumer leaves, stops further
    // triggers.
    self->m_streaming = state == PW_STREAM_STATE_STREAMING;
    if (state == PW_STREAM_STATE_ERROR)
        self->m_failed = true;
    if (self->m_streaming) {
        // A consumer that links now gets the newest frame at once, not at the publisher's next.
        self->m_sentFrame = 0;
        self->triggerIfReady();
    }
}

void ExportedSource::onParamChanged(void* data, uint32_t id, const spa_pod* param)
{
    auto* self = static_cast<ExportedSource*>(data);
    // A null param means that the format was cleared; the memory is kept for the next consumer.
    if (id != SPA_PARAM_Format || !param)
        return;
    spa_video_info_raw format {};
    if (spa_format_video_raw_parse(param, &format) < 0)
        return;
    // The format is the one offered, at the offered surface's size; a late answer to an earlier
    // offer (its size differs) is left for the renegotiation that follows it.
    const auto& offered = self->m_offered ? self->m_offered : self->m_memory;
    if (!offered || format.size.width != offered->surface->width() || format.size.height != offered->surface->height())
        return;
    // offered is a reference to the member itself, so it must be copied before the reset below
    // empties m_offered.
    self->m_memory = offered;
    self->m_offered.reset();
    VideoParams params;
    const spa_pod* buffers[] = {
        params.surfaceBuffers(self->m_memory->surface->bytesPerRow(), self->m_memory->surface->height()),
        params.headerMeta(),
    };
    pw_stream_update_params(self->m_stream.get(), buffers, 2);
}

// Binds a buffer to the negotiated surface. One that is refused here never enters m_buffers, so
// onProcess sends it as corrupted.
void ExportedSource::onAddBuffer(void* data, pw_buffer* buffer)
{
    auto* self = static_cast<ExportedSource*>(data);
    spa_data& block = buffer->buffer->datas[0];
    // On entry type is a bit mask of the kinds of memory that may be used; below it is overwritten
    // with the one chosen.
    if (!self->m_memory || (block.type & (1u << SPA_DATA_MemFd)) == 0)
        return;
    const Surface& surface = *self->m_memory->surface;
    block.type = SPA_DATA_MemFd;
    block.flags = SPA_DATA_FLAG_READABLE;
    block.fd = self->m_memory->readOnly.get();
    block.mapoffset = 0;
    block.maxsize = surface.bytesPerRow() * surface.height();
    block.data = nullptr;
    // The block holds a bare descriptor number. This reference keeps the descriptor open and the
    // surface alive until the buffer is removed, even after m_memory has moved on.
    self->m_buffers[buffer] = self->m_memory;
}

void ExportedSource::onRemoveBuffer(void* data, pw_buffer* buffer)
{
    static_cast<ExportedSource*>(data)->m_buffers.erase(buffer);
}

void ExportedSource::onProcess(void* data)
{
    auto* self = static_cast<ExportedSource*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->m_stream.get());
    // With no free buffer the cycle sends nothing and m_sentFrame stays as it was, so the next
    // signal tries this frame again.
    if (!buffer)
        return;
    auto memory = self->m_buffers.find(buffer);
    spa_data& block = buffer->buffer->datas[0];
    // The number is read once, so the header and m_sentFrame agree. A frame that arrives after
    // this has a higher number and gets a cycle of its own.
    uint64_t frame = self->m_client->newestFrameNumber();
    if (memory != self->m_buffers.end() && memory->second == self->m_memory) {
        const Surface& surface = *memory->second->surface;
        block.chunk->offset = 0;
        block.chunk->size = surface.bytesPerRow() * surface.height();
        block.chunk->stride = int32_t(surface.bytesPerRow());
        block.chunk->flags = SPA_CHUNK_FLAG_NONE;
        self->m_sentFrame = frame;
    } else {
        // A buffer of the previous size, between a resize and its new buffers: nothing to show.
        block.chunk->size = 0;
        block.chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
    }
    // The header is present only if it was negotiated, so a buffer without one is still sent.
    if (auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = 0;
        header->offset = 0;
        header->pts = monotonicNanoseconds();
        header->dts_offset = 0;
        header->seq = frame;
    }
    pw_stream_queue_buffer(self->m_stream.get(), buffer);
}

// PipeWire keeps the pointer to this table, so it must outlive the streams; a static does.
const pw_stream_events* ExportedSource::streamEvents()
{
    static const pw_stream_events events = [] {
        pw_stream_events e {};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.param_changed = onParamChanged;
        e.add_buffer = onAddBuffer;
        e.remove_buffer = onRemoveBuffer;
        e.process = onProcess;
        return e;
    }();
    return &events;
}

} // namespace kestrow::pipewire
