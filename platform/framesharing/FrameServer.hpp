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
// Frames. A server publishes a ring of frames (FrameRing.hpp): three surfaces by default, each
// frame whole, numbered and timestamped, read by clients straight from the ring. makeRing()
// makes it ('BGRA', 4 bytes per element, no planes, bytesPerRow = align(4 * width, 64)); a
// later call replaces it, and each client is sent the new one. Attached clients get the ring
// once, with descriptors of their own (read-only, so their holds are theirs and they can write
// nothing that others read); frames then reach them without this process: beginFrame() gives a
// surface that no client holds, publish() makes it the newest frame and wakes every client with
// one system call. handOver() gives the ring's read-write descriptors to a process that
// publishes for this server (FramePublisher), which frames then reach clients from directly.
//
// For owners that draw into one surface of their own, surfaceWithWidth() makes the ring, one
// surface larger than the default, and returns its first surface as that drawing surface, and
// publish() copies it into one of the others as the next frame (skipped, like any frame, while
// clients hold every other surface).
//
// Clients. The server keeps the ring's receiver count (has-clients for those it handed the ring
// to); a ring that makeRing() replaced counts none. A client whose socket is full is sent the
// ring once it can take it again. A client that sends anything at all, or whose peer uid is not
// ours, is dropped. At most maxClients are attached at a time.
//
// Threads. All public calls are thread-safe and never wait for a peer; the service calls them on
// its main queue. Accepting clients and noticing their departure happen on the process's
// FrameSharingQueue; the server never calls its owner back.

#include "platform/framesharing/Description.hpp"
#include "platform/framesharing/FramePublisher.hpp"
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

    using DrawingFrame = FramePublisher::DrawingFrame;

    // width and height from 1 to Surface::maxDimension, else EINVAL; ringSize from minRingSize
    // to maxRingSize. Fails (ESHUTDOWN) after stop().
    std::expected<void, Error> makeRing(uint64_t width, uint64_t height, uint32_t ringSize = defaultRingSize);
    // None before makeRing(), after stop(), or while clients hold every other surface.
    std::optional<DrawingFrame> beginFrame();
    // The frame's number; 0 when the ring it was drawn in was replaced meanwhile.
    uint64_t publish(DrawingFrame frame, uint64_t timestamp = ring::monotonicNanoseconds());
    // The ring's read-write descriptors, for a process that publishes for this server; none
    // before makeRing() or after stop(). Clients get the ring once that process has sealed it
    // against new writers (FramePublisher) and offerRing() is called.
    std::optional<RingHandles> handOver();
    // Sends the ring to clients that are waiting for it, if it is sealed by now.
    void offerRing();

    // The copying way: a ring, and its first surface to draw into. The ring is sealed, and so
    // given to clients, at the first publish(), unless it was handed over first.
    std::expected<std::shared_ptr<Surface>, Error> surfaceWithWidth(uint64_t width, uint64_t height);
    // Copies the drawing surface into the ring as the newest frame; false when it was skipped.
    bool publish();
    // True while at least one client is attached.
    bool hasClients() const;
    size_t clientCount() const;
    void stop();

protected:
    FrameServer() = default;

private:
    struct Link {
        OwnedFd socket;
        uint64_t sentRingGeneration = 0;
        bool waitingForWritable = false;
    };

    std::expected<void, Error> start(std::string name, const Options& options);
    void acceptClients();
    void handleLinkEvent(uint64_t linkId, uint32_t events);
    void resumeAccepting();
    // Sends the link the ring if it has not had it yet. Returns false when the link broke and was dropped.
    bool flushLocked(uint64_t linkId, Link& link);
    void dropLinkLocked(std::map<uint64_t, Link>::iterator link);
    void countReceiversLocked();
    std::expected<void, Error> makeRing(uint64_t width, uint64_t height, uint32_t ringSize, bool sealed);
    void offerRingLocked();
    void sealUnlessHandedOverLocked();

    std::shared_ptr<dispatch::SerialQueue> m_queue;
    std::string m_uuid;
    std::string m_name;
    Description m_description;

    mutable std::mutex m_mutex;
    ServerEntry m_entry;
    std::map<uint64_t, Link> m_links;
    uint64_t m_nextLinkId = 1;
    std::shared_ptr<FrameRing> m_ring;
    std::optional<FramePublisher> m_publisher;
    uint64_t m_ringGeneration = 0;
    bool m_copying = false; // surfaceWithWidth() made the ring: its first surface is the drawing surface
    bool m_handedOver = false; // handOver() gave the ring to a process that publishes for us
    bool m_stopped = false;
};

} // namespace kestrow::framesharing
