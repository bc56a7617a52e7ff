#pragma once

// The base class of a frame client: attached to one FrameServer (of any process of this user)
// and holding its newest frame. The service subclasses it as BridgeSurfaceClient.
//
// Lifetime and ownership. create<T>() attaches a client (of class T, default FrameClient) to the
// server that a Directory description names by its UUID entry; the caller owns it by shared_ptr.
// It stays valid until the server goes away (stops, dies, or sends anything malformed), until
// stop(), or until the client is destroyed. An invalid client has let go of its surface and
// never becomes valid again.
//
// Frames. The server sends its ring of frames once (FrameRing.hpp; again when it replaces it),
// and frames then arrive through the ring without any message: the client watches the ring's
// wake eventfd. holdNewestFrame() holds the newest whole frame (surface, number, timestamp) until
// the caller lets it go; the server never draws into a held frame. A client should hold one
// frame at a time: frames that one client holds are surfaces its server cannot draw into.
// markNewestFrameSeen() records the newest frame as seen; hasNewFrame() tells whether a frame
// arrived after that. newestSurface() is the newest frame's surface, unheld, for a caller that
// only passes it on.
//
// Hooks. When one or more new frames arrive, the client calls frameInvalidated() (virtual, empty
// here) and then the new-frame handler, if one was given, once per wake. Both run on the
// process's FrameSharingQueue, never on the caller's queue: a client created without a handler
// whose subclass leaves the hook empty never calls its owner back. Once stop() has returned,
// neither runs again; stop() called from a hook returns at once, and one called elsewhere waits
// for a hook in progress, so a hook must not wait for the thread that stops its client.
//
// Threads. All public calls are thread-safe and cheap (a mutex, no system call except in
// create() and stop()); the service calls them on its main queue.

#include "platform/framesharing/Description.hpp"
#include "platform/framesharing/FrameMessage.hpp"
#include "platform/framesharing/RingReader.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/OwnedFd.hpp"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrow::dispatch {
class SerialQueue;
}

namespace kestrow::framesharing {

class FrameClient : public std::enable_shared_from_this<FrameClient> {
public:
    // Nothing to choose yet; kept so that callers state "no options" the way the design does.
    struct Options { };
    using NewFrameHandler = std::function<void(FrameClient&)>;

    // Fails with EINVAL when the description's UUID entry is missing, not a string or not a
    // server UUID, and with the connect error (ENOENT, ECONNREFUSED) when that server is gone.
    template<std::derived_from<FrameClient> T = FrameClient>
    static std::expected<std::shared_ptr<T>, Error> create(
        const Description& description, const Options& options = {}, NewFrameHandler newFrameHandler = nullptr)
    {
        struct Made final : T { };
        std::shared_ptr<T> client = std::make_shared<Made>();
        auto attached = client->attach(description, options, std::move(newFrameHandler));
        if (!attached)
            return std::unexpected(attached.error());
        return client;
    }

    virtual ~FrameClient();
    FrameClient(const FrameClient&) = delete;
    FrameClient& operator=(const FrameClient&) = delete;

    // The newest whole frame, held, when it is newer than frame number `after`; none before the
    // first frame, once invalid, or when there is nothing newer.
    std::shared_ptr<const HeldFrame> holdNewestFrame(uint64_t after = 0);
    std::shared_ptr<Surface> newestSurface() const;
    // The newest frame's number with its surface, unheld (live memory: the publisher may draw
    // over it once it is no longer the newest).
    struct NewestFrame {
        uint64_t number = 0;
        std::shared_ptr<Surface> surface;
    };
    NewestFrame newestFrame() const;
    void markNewestFrameSeen();
    bool hasNewFrame() const;
    // The number of the newest frame (0 before the first); it may skip numbers.
    uint64_t newestFrameNumber() const;
    // The ring as this client received it (its own read-only descriptions), to pass on to a
    // process that receives for it; none before the ring arrived or once invalid.
    std::optional<RingHandles> ringHandles() const;
    // The control block of the ring the client has now, which tells one ring from another without
    // copying its descriptors; null before the ring arrived or once invalid.
    std::shared_ptr<const OwnedFd> ringControl() const;
    // The size and layout of the ring's surfaces, without copying its descriptors; none before
    // the ring arrived or once invalid.
    std::optional<SurfaceGeometry> ringGeometry() const;
    bool isValid() const;
    void stop();

protected:
    FrameClient() = default;

    // Called on the FrameSharingQueue after new frames arrived, before the new-frame handler.
    virtual void frameInvalidated() { }

private:
    std::expected<void, Error> attach(const Description& description, const Options& options, NewFrameHandler handler);
    void receiveMessages();
    // Takes a ring message; false when it breaks the server's rules.
    bool adoptRingLocked(ReceivedFrameMessage& message);
    void handleWake();
    void invalidateLocked();
    void deliverNewFrame();
    std::shared_ptr<RingReader> readerIfValid() const;

    std::shared_ptr<dispatch::SerialQueue> m_queue;
    NewFrameHandler m_newFrameHandler;

    // Held while a hook runs; stop() takes it to wait for one in progress.
    std::mutex m_deliveryMutex;
    std::atomic<bool> m_stopped { false };

    mutable std::mutex m_mutex;
    OwnedFd m_socket;
    std::shared_ptr<RingReader> m_reader;
    uint64_t m_ringGeneration = 0;
    uint64_t m_notifiedFrame = 0; // the newest frame the hooks were told of
    uint64_t m_seenFrame = 0;
    bool m_valid = false;
};

} // namespace kestrow::framesharing
