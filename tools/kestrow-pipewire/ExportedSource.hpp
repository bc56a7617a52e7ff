#pragma once

// One frame-sharing source shown to PipeWire as a Video/Source node.
//
// Zero copy. The node's buffers are the source's surface itself: the stream allocates buffers
// (PW_STREAM_FLAG_ALLOC_BUFFERS) and each buffer's one data block is the surface's memfd
// (SPA_DATA_MemFd, offset 0, bytesPerRow * height bytes), so the gateway allocates no pixel
// memory and the consumer maps the very memory the publisher draws into. Every buffer of the
// link is the same surface; a buffer only carries the frame's sequence number and time (header
// meta) and its geometry (chunk). The memfd is handed over opened read-only, so a PipeWire
// consumer can read the publisher's surface but never write into it.
//
// Tearing. Frame sharing has one surface per source and no lock on it: a publisher that draws
// the next frame while a consumer still reads the last one shows that consumer part of each (the
// same holds for every frame-sharing client). The gateway adds nothing to this and hides nothing
// of it; a consumer that needs whole frames copies a buffer as soon as it gets it.
//
// Format. BGRA or BGRx (the alpha byte of BGRA is then to be ignored) at the surface's size with
// bytesPerRow as the stride, which each buffer's chunk carries. Surfaces' rows are 64-byte
// aligned, so for a width that is not a multiple of 16 the stride exceeds width * 4: a consumer
// that ignores the chunk's stride (GStreamer's pipewiresrc of PipeWire 0.3.65 does) shows such a
// source sheared. Copying into tightly packed buffers would hide that at the price of a copy per
// frame, which the gateway exists to avoid. When the source's surface changes size, the node renegotiates its
// format (a new EnumFormat at the new size); when it changes memory at the same size, the node
// is made afresh, as the buffers of a negotiated link cannot be swapped.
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
#include "platform/surface/Surface.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/OwnedFd.hpp"

#include <expected>
#include <map>
#include <memory>
#include <string>

namespace kestrow::pipewire {

class ExportedSource {
    struct ConstructionKey { };

public:
    enum class Role {
        source, // a plain Video/Source
        camera, // media.role Camera: what applications that take cameras through PipeWire list
    };

    static std::expected<std::unique_ptr<ExportedSource>, Error> create(
        pw_core* core, pw_loop* loop, const framesharing::Description& description, Role role);
    ExportedSource(ConstructionKey, pw_core* core, pw_loop* loop, std::string uuid, std::string nodeName,
        std::string description, Role role);
    ~ExportedSource();
    ExportedSource(const ExportedSource&) = delete;
    ExportedSource& operator=(const ExportedSource&) = delete;

    // False once the source is gone (its server stopped or died) or the node failed.
    bool isValid() const;
    const std::string& nodeName() const { return m_nodeName; }
    const std::string& uuid() const { return m_uuid; }

private:
    // A surface as the node hands it out: the surface (kept alive while a buffer names it) and
    // the read-only descriptor given to PipeWire.
    struct Memory {
        std::shared_ptr<Surface> surface;
        OwnedFd readOnly;
    };

    void handleNewFrames();
    std::expected<void, Error> connectStream(const std::shared_ptr<Surface>& surface);
    void triggerIfReady();

    static const pw_stream_events* streamEvents();
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void onAddBuffer(void* data, pw_buffer* buffer);
    static void onRemoveBuffer(void* data, pw_buffer* buffer);
    static void onProcess(void* data);

    pw_core* m_core;
    pw_loop* m_loop;
    std::string m_uuid;
    std::string m_nodeName;
    std::string m_description;
    Role m_role;

    LoopSource m_newFrames;
    std::shared_ptr<framesharing::FrameClient> m_client;

    // The memory of the negotiated format, and the one offered in a renegotiation under way.
    std::shared_ptr<Memory> m_memory;
    std::shared_ptr<Memory> m_offered;
    std::map<pw_buffer*, std::shared_ptr<Memory>> m_buffers;

    bool m_failed = false;
    bool m_streaming = false;
    uint64_t m_sentFrame = 0;

    ListenerHook m_listener;
    StreamHandle m_stream;
};

} // namespace kestrow::pipewire
