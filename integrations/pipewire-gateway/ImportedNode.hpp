#pragma once

// A PipeWire video node that the user named, made into a frame-sharing source (a FrameServer).
//
// Only the named node is ever taken: the gateway's input stream does not ask the session manager
// to link it (no autoconnect, which could fall back to another camera or screen); the gateway
// links it itself to the node whose node.name or object.serial is the name given, once the
// registry shows that node (setTargetNode). Every frame-sharing client of this user, sandboxed
// Kestrow clients included, can then see that node's frames: that is why imports happen only
// on request.
//
// The frame server exists while the link carries a negotiated format: it appears when the node
// is linked and goes when the node or the link goes. Its name is the name given, its
// application name "PipeWire". Frames are BGRx or BGRA at any size up to 8192 per side; each
// one is copied once, straight into the surface of the server's ring that the server gives to
// draw into (one no client holds; PipeWire's buffers are not the server's sealed surfaces), and
// published with the time it was received; a new size makes a new ring. A frame for which
// clients hold every other surface is skipped.
//
// Lifetime and threads: made, used and destroyed on the gateway's PipeWire main loop thread.

#include "PipeWireHandles.hpp"

#include "platform/framesharing/FrameServer.hpp"
#include "platform/system/Error.hpp"

#include <spa/param/video/raw.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kestrow::pipewire {

class ImportedNode {
    struct ConstructionKey { };

public:
    static constexpr const char* applicationName = "PipeWire";

    static std::expected<std::unique_ptr<ImportedNode>, Error> create(pw_core* core, std::string target);
    ImportedNode(ConstructionKey, pw_core* core, std::string target) : m_core(core), m_target(std::move(target)) { }
    ~ImportedNode();
    ImportedNode(const ImportedNode&) = delete;
    ImportedNode& operator=(const ImportedNode&) = delete;

    // The node.name or object.serial that the user gave.
    const std::string& target() const { return m_target; }
    // The frame server's UUID while there is one.
    std::optional<std::string> serverUuid() const;
    // The registry id of the node named target, or none while there is no such node.
    void setTargetNode(std::optional<uint32_t> id);
    std::optional<uint32_t> targetNode() const { return m_targetNode; }

private:
    void linkIfReady();
    void formatChanged(const spa_pod* param);
    void stopServer();

    static const pw_stream_events* streamEvents();
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void onProcess(void* data);

    pw_core* m_core;
    std::string m_target;
    std::optional<uint32_t> m_targetNode;
    std::optional<uint32_t> m_ownNode;

    spa_video_info_raw m_format {};
    std::shared_ptr<framesharing::FrameServer> m_server;
    // The size of the server's ring, 0x0 before there is one.
    uint32_t m_ringWidth = 0;
    uint32_t m_ringHeight = 0;

    ProxyHandle m_link;
    ListenerHook m_listener;
    StreamHandle m_stream;
};

} // namespace kestrow::pipewire
