#pragma once

// One frame-sharing source shown to PipeWire as a Video/Source node.
//
// Whole frames. Each new frame of the source is held (FrameSequence) just long enough to be
// copied into a buffer of the link, shared memory that PipeWire allocates (memfd), and let go:
// a consumer reads a copy that nobody draws into until it gives the buffer back, never the
// source's own surfaces, and the source's server is held back by at most the one frame being
// copied. A buffer's header meta carries the frame's number (seq, counted on across the
// source's rings) and time (pts, CLOCK_MONOTONIC nanoseconds when it was published); a gap in
// numbers is frames the gateway never received, and the buffer after it is marked DISCONT.
//
// Format. BGRA or BGRx (the alpha byte of BGRA is then to be ignored) at the source's size, rows
// tightly packed (width * 4 bytes apart, as each buffer's chunk says too), so that consumers
// that ignore the chunk's stride read them right. When the source's size changes (it makes a
// ring of another size), the node renegotiates its format (a new EnumFormat at the new size)
// and its buffers; frames at a size that is not the negotiated one are not sent.
//
// Pacing. The stream drives its graph: each new frame triggers one cycle at once, which hands
// the consumer a buffer for the newest frame. Frames that arrive together (one wake-up of the
// frame-sharing hook) make one cycle. A cycle is never held back until the previous one reports
// that it is done: such a report can be lost (a consumer that links or leaves in the middle of a
// cycle), and a source must not stall on it. A consumer slower than the publisher sees PipeWire
// start a cycle before the last one ended and misses frames, as with any driver of its own pace.
//
// Lifetime and threads. Made, used and destroyed on the gateway's PipeWire main loop thread. The
// frame client's new-frame hook runs on the frame-sharing queue and only signals an event of the
// loop. The destructor stops the client first (after which its hook never runs), then removes
// the stream and the event. The node appears with the source's first frame.

#include "PipeWireHandles.hpp"

#include "platform/framesharing/Description.hpp"
#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/FrameSequence.hpp"
#include "platform/system/Error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrow::pipewire {

class ExportedSource {
    struct ConstructionKey { };

public:
    enum class Role {
        source, // a plain Video/Source
        camera, // media.role Camera: what applications that take cameras through PipeWire list
    };

    // failed is called (on the loop's thread, from the stream's events) when the node fails; it
    // must not destroy the ExportedSource there and then.
    static std::expected<std::unique_ptr<ExportedSource>, Error> create(pw_core* core, pw_loop* loop,
        const framesharing::Description& description, Role role, std::function<void()> failed);
    ExportedSource(ConstructionKey, pw_core* core, std::string uuid, std::string nodeName,
        std::string description, Role role, std::function<void()> failed);
    ~ExportedSource();
    ExportedSource(const ExportedSource&) = delete;
    ExportedSource& operator=(const ExportedSource&) = delete;

    // False once the source is gone (its server stopped or died) or the node failed.
    bool isValid() const;
    const std::string& nodeName() const { return m_nodeName; }
    const std::string& uuid() const { return m_uuid; }

private:
    struct Size {
        uint32_t width = 0;
        uint32_t height = 0;
        bool operator==(const Size&) const = default;
    };

    // The size of the source's ring; none before the ring arrived or once the source is gone.
    std::optional<Size> ringSize() const;
    void handleNewFrames();
    void fail();
    std::expected<void, Error> connectStream(Size size);
    void triggerIfReady();
    void sendNewestFrame();

    static const pw_stream_events* streamEvents();
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void onAddBuffer(void* data, pw_buffer* buffer);
    static void onProcess(void* data);

    pw_core* m_core;
    std::string m_uuid;
    std::string m_nodeName;
    std::string m_description;
    Role m_role;
    std::function<void()> m_failedHandler;

    LoopSource m_newFrames;
    std::shared_ptr<framesharing::FrameClient> m_client;
    framesharing::FrameSequence m_sequence;

    // The size last offered (EnumFormat) and the one negotiated (Format), 0x0 before either.
    Size m_offered;
    Size m_negotiated;
    bool m_failed = false;
    bool m_streaming = false;

    ListenerHook m_listener;
    StreamHandle m_stream;
};

} // namespace kestrow::pipewire
