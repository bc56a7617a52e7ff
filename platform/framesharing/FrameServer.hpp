#pragma once

// The base class of a frame server: a named source of frames that any process of this user can
// find in the Directory and attach to as a FrameClient. The service subclasses it as
// BridgeSurfaceServer.
//
// Lifetime and ownership. create<T>() makes the server (of class T, default FrameServer), puts
// it in the directory and starts accepting clients; the caller owns it by shared_ptr. stop()
// withdraws it at once: its entry and socket leave the directory, every attached client's link
// is closed (those clients go invalid) and the surface is released. The destructor stops too.
//
// Frames. surfaceWithWidth() allocates the surface that the server publishes (Surface::create:
// 'BGRA', 4 bytes per element, no planes, bytesPerRow = align(4 * width, 64)) and keeps it; a
// later call replaces it. The owner draws into it and calls publish(), which makes the surface's
// content frame number n + 1 and tells each attached client: the first time, and after the
// surface changed, with the surface's descriptor; otherwise with a 40-byte notice. A publish
// before any surface exists does nothing. A client attaching later is sent the newest frame at
// once. Nothing is ever copied: clients map the same memory, so a frame is whatever the surface
// holds when they read it.
//
// A slow client never blocks the server: sends never wait, and a client whose socket is full is
// sent only the newest frame number once it can take it again. A client that sends anything at
// all, or whose peer uid is not ours, is dropped. At most maxClients are attached at a time.
//
// Threads. All public calls are thread-safe and never wait for a peer; the service calls them on
// its main queue. Accepting clients and noticing their departure happen on the process's
// FrameSharingQueue; the server never calls its owner back.

#include "platform/framesharing/Description.hpp"
#include "platform/framesharing/ServerEntry.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/system/Error.hpp"

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrow::dispatch {
class SerialQueue;
}

namespace kestrow::framesharing {

class FrameServer : public std::enable_shared_from_this<FrameServer> {
public:
    static constexpr size_t maxClients = 256;

    struct Options {
        // The application-name entry; by default the program's name (program_invocation_short_name).
        std::optional<std::string> applicationName;
    };

    // The name may be anything (empty too) that is valid UTF-8; the whole description must
    // encode within maxEncodedDescriptionSize, else EINVAL. Two servers of one name are two
    // servers. T needs a default constructor that FrameServer's subclasses can reach.
    template<std::derived_from<FrameServer> T = FrameServer>
    static std::expected<std::shared_ptr<T>, Error> create(std::string name, const Options& options = {})
    {
        struct Made final : T { };
        std::shared_ptr<T> server = std::make_shared<Made>();
        auto started = server->start(std::move(name), options);
        if (!started)
            return std::unexpected(started.error());
        return server;
    }

    virtual ~FrameServer();
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

    const std::string& uuid() const { return m_uuid; }
    const std::string& name() const { return m_name; }
    // The description that the directory lists for this server.
    const Description& description() const { return m_description; }

    // width and height from 1 to Surface::maxDimension, else EINVAL. Fails (ESHUTDOWN) after stop().
    std::expected<std::shared_ptr<Surface>, Error> surfaceWithWidth(uint64_t width, uint64_t height);
    void publish();
    // True while at least one client is attached.
    bool hasClients() const;
    void stop();

protected:
    FrameServer() = default;

private:
    struct Link {
        OwnedFd socket;
        uint64_t sentSurfaceGeneration = 0;
        uint64_t sentFrame = 0;
        bool waitingForWritable = false;
    };

    std::expected<void, Error> start(std::string name, const Options& options);
    void acceptClients();
    void handleLinkEvent(uint64_t linkId, uint32_t events);
    void resumeAccepting();
    // Sends the link whatever it has not been sent yet. Returns false when the link broke and was dropped.
    bool flushLocked(uint64_t linkId, Link& link);
    void dropLinkLocked(std::map<uint64_t, Link>::iterator link);

    std::shared_ptr<dispatch::SerialQueue> m_queue;
    std::string m_uuid;
    std::string m_name;
    Description m_description;

    mutable std::mutex m_mutex;
    ServerEntry m_entry;
    std::map<uint64_t, Link> m_links;
    uint64_t m_nextLinkId = 1;
    std::shared_ptr<Surface> m_surface;
    uint64_t m_surfaceGeneration = 0;
    uint64_t m_frame = 0;
    bool m_stopped = false;
};

} // namespace kestrow::framesharing
