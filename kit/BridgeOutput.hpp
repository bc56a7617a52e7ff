#pragma once

#include "platform/system/Export.hpp"

// Publishes the application's frames under a server name, by way of KestrowService.
//
// The output opens a service output (a session) the first time the application asks for a frame,
// and then asks for the output's ring of frames (shared surfaces: four from the service), each kept as a texture on
// the application's device. nextFrame() hands one out as a Frame only when the service counts a
// receiver, no earlier frame of the output is still under way, and a surface is free (no receiver
// holds it); the application draws into it on a command buffer of its own, calls publish(after:)
// with it before committing, and once the GPU has finished the kit makes it the ring's newest
// frame and wakes the receivers itself: no request to the service per frame. Until the ring has
// come (or from a service without rings), the output draws into the one surface the open gave and
// asks the service to publish each frame. No pixel is copied anywhere. A change of size or device, or a lost
// connection, replaces the session. nextFrame() never waits: a render loop may call it on every
// iteration and skip publishing whenever it returns null.
//
// Threads: nextFrame and close may be called from any thread. Replies run on the connection's
// queue, the open timeout on a global queue, frame completion wherever the device runs completed
// handlers: inside commit() on the application's thread for the CPU device, on its completion
// thread for the Vulkan device. One lock guards the output and all of its sessions (but for the
// flag that a frame is under way, which its end clears without it); it may be held while the
// client's lock is taken, never the other way round. Frame completion takes neither lock, so it
// may run on any thread. With a session ready, nextFrame takes only the output's lock and makes
// nothing on the heap.
//
// Ownership: the application holds the output, which holds its client. Each session is also held
// by its frames under way and by the publish reply they wait for; when a session goes, it closes
// its identifier on the service. Every callback holds the output weakly. Dropping the output
// closes it.

#include "kit/BridgeServiceProtocol.hpp"
#include "kit/Uuid.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrow {

namespace gpu {
class CommandBuffer;
class Device;
class Texture;
}
class BridgeClient;
class Surface;
namespace framesharing {
struct RingHandles;
}

class KESTROW_EXPORT BridgeOutput : public std::enable_shared_from_this<BridgeOutput> {
    friend class BridgeClient;
    struct ConstructionKey { };

public:
    class Frame;

    // Made by BridgeClient::makeOutput().
    BridgeOutput(ConstructionKey, std::shared_ptr<BridgeClient> client, std::string name);
    ~BridgeOutput();
    BridgeOutput(const BridgeOutput&) = delete;
    BridgeOutput& operator=(const BridgeOutput&) = delete;

    const std::string& name() const { return m_name; }

    // A frame to draw into at this size on this device, or null: do not draw this time.
    std::shared_ptr<Frame> nextFrame(const std::shared_ptr<gpu::Device>& device, int64_t width, int64_t height);
    // Ends the output: nextFrame returns null from now on and the session is let go.
    void close();

private:
    struct Session;

    void handleOpenReply(std::shared_ptr<BridgeServiceProtocol> proxy, const Uuid& request, uint64_t losses,
        const std::shared_ptr<gpu::Device>& device, std::optional<std::string> identifier,
        std::shared_ptr<Surface> surface, bool hasClients);
    void handleRingReply(const std::weak_ptr<Session>& session, const std::shared_ptr<gpu::Device>& device,
        framesharing::RingHandles handles);
    void expireOpen(const Uuid& request);
    void handleHasClientsReply(const std::weak_ptr<Session>& session, bool hasClients);
    static void finishFrame(const std::weak_ptr<BridgeOutput>& output, const std::shared_ptr<Session>& session, bool succeeded);
    void handlePublishReply(const std::shared_ptr<Session>& session, bool hasClients);

    const std::shared_ptr<BridgeClient> m_client;
    const std::string m_name;

    std::mutex m_mutex; // guards the members below and the mutable fields of every session
    std::shared_ptr<Session> m_session;
    Uuid m_request;
    bool m_opening = false;
    bool m_closed = false;
};

// Permission to draw once into an output's surface. Use it from one thread at a time.
class KESTROW_EXPORT BridgeOutput::Frame : public std::enable_shared_from_this<Frame> {
    friend class BridgeOutput;
    struct ConstructionKey { };

public:
    // Made by BridgeOutput::nextFrame().
    Frame(ConstructionKey, std::shared_ptr<gpu::Texture> texture, std::weak_ptr<BridgeOutput> output,
        std::shared_ptr<Session> session);
    // A frame dropped without publish() gives its session back at once, publishing nothing.
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // The texture over the output's shared surface; every frame of a session carries the same one.
    const std::shared_ptr<gpu::Texture>& texture() const { return m_texture; }

    // Publishes the frame once this command buffer has completed. Call it before committing the
    // buffer; a second call does nothing. A buffer that fails publishes nothing.
    void publish(const std::shared_ptr<gpu::CommandBuffer>& after);

private:
    void finish(bool succeeded);

    const std::shared_ptr<gpu::Texture> m_texture;
    // Told once, when the frame has been published or given up; held weakly like every callback.
    const std::weak_ptr<BridgeOutput> m_output;
    std::shared_ptr<Session> m_session; // null once told
    bool m_submitted = false;
};

} // namespace kestrow
