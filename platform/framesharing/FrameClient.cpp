/*
 * Connects to a frame server's socket, takes rings of surfaces from it and tells the owner about
 * new frames. attach() sets up the socket watch, receiveMessages() turns each ring message into a
 * RingReader with a second watch on its wake descriptor, and handleWake() decides whether there is
 * news to deliver. The getters copy the reader pointer under m_mutex, so a ring dropped meanwhile
 * stays alive for them. Where both locks are needed, m_deliveryMutex comes before m_mutex, and
 * hooks run without m_mutex so that they can call the getters.
 */
#include "platform/framesharing/FrameClient.hpp"

#include "platform/framesharing/DirectoryLayout.hpp"
#include "platform/framesharing/FrameSharingQueue.hpp"
#include "platform/framesharing/ServerUuid.hpp"
#include "platform/system/System.hpp"

#include <array>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrow::framesharing {

namespace {

std::expected<OwnedFd, Error> connectTo(const system::LocalSocketAddress& address)
{
    auto socket = system::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    if (!socket)
        return std::unexpected(socket.error());
    // A non-blocking connect on a local socket completes at once or fails (EAGAIN when the
    // server's backlog is full); it never leaves a connection in progress.
    if (auto connected = address.connect(socket->get()); !connected)
        return std::unexpected(connected.error());
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket->get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0)
        return std::unexpected(Error::fromErrno("getsockopt(SO_PEERCRED)"));
    // Checked before any message is read, so descriptors are never taken from a process running as
    // another user.
    if (credentials.uid != ::geteuid())
        return std::unexpected(Error::withCode("frame server of another user", EPERM));
    return std::move(*socket);
}

constexpr uint32_t wakeEvents = EPOLLIN | EPOLLET;

} // namespace

FrameClient::~FrameClient()
{
    stop();
}

// Must run on a client already owned by a shared_ptr, since weak_from_this() yields an empty
// pointer otherwise and the callbacks would do nothing.
std::expected<void, Error> FrameClient::attach(const Description& description, const Options&, NewFrameHandler handler)
{
    auto uuid = stringEntry(description, uuidKey);
    if (!uuid || !isServerUuid(*uuid))
        return std::unexpected(Error::withCode("frame server UUID", EINVAL));
    auto directory = layout::location();
    if (!directory)
        return std::unexpected(directory.error());
    auto address = layout::socketAddress(*directory, *uuid);
    if (!address)
        return std::unexpected(address.error());
    auto queue = FrameSharingQueue::shared();
    if (!queue)
        return std::unexpected(queue.error());
    auto socket = connectTo(*address);
    if (!socket)
        return std::unexpected(socket.error());

    m_queue = std::move(*queue);
    m_newFrameHandler = std::move(handler);
    // Held across watch() because the callback may fire on the queue before this function returns;
    // it then waits in receiveMessages() until m_socket and m_valid are set.
    std::lock_guard lock(m_mutex);
    // The watch holds only a weak pointer, so it does not prolong the client's life; the locked
    // one keeps the client alive while a callback runs.
    auto watched = m_queue->loop().watch(socket->get(), EPOLLIN | EPOLLRDHUP, [weak = weak_from_this()](uint32_t) {
        if (auto self = weak.lock())
            self->receiveMessages();
    });
    if (!watched)
        return std::unexpected(watched.error());
    m_socket = std::move(*socket);
    m_valid = true;
    return {};
}

void FrameClient::receiveMessages()
{
    bool adopted = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_socket.valid())
            return;
        std::array<ReceivedFrameMessage, maxMessagesPerRead> batch;
        size_t count = receiveFrameMessages(m_socket.get(), batch);
        for (size_t i = 0; i < count; ++i) {
            auto& received = batch[i];
            if (received.status == ReceivedFrameMessage::Status::wouldBlock)
                break;
            // Any failure is final for the client, even when an earlier message of the same batch
            // was adopted.
            if (received.status != ReceivedFrameMessage::Status::received || !adoptRingLocked(received)) {
                invalidateLocked();
                return;
            }
            adopted = true;
        }
    }
    // Runs after the block above has released m_mutex, which handleWake() locks itself and which
    // is not recursive.
    if (adopted)
        handleWake(); // a ring that already holds a frame
}

bool FrameClient::adoptRingLocked(ReceivedFrameMessage& received)
{
    const auto& message = received.message;
    // Generations must rise strictly: m_ringGeneration starts at 0, so the first ring needs at
    // least 1, and after ring 3 another 3 or a 2 is refused.
    if (message.ringGeneration <= m_ringGeneration)
        return false;
    RingHandles handles;
    handles.control = std::make_shared<const OwnedFd>(std::move(received.descriptors[0]));
    handles.wake = std::make_shared<const OwnedFd>(std::move(received.descriptors[1]));
    // Descriptors 0 and 1 are the control block and the wake, the rest are one surface per slot in
    // order: five descriptors make three slots.
    for (size_t i = 2; i < received.descriptors.size(); ++i) {
        auto surface = Surface::adopt(std::move(received.descriptors[i]), message.geometry);
        if (!surface)
            return false;
        handles.slots.push_back(std::move(*surface));
    }
    auto reader = RingReader::adopt(std::move(handles));
    if (!reader)
        return false;
    if (m_reader)
        m_queue->loop().unwatch(m_reader->wakeFd());
    auto watched = m_queue->loop().watch((*reader)->wakeFd(), wakeEvents, [weak = weak_from_this()](uint32_t) {
        if (auto self = weak.lock())
            self->handleWake();
    });
    if (!watched)
        return false;
    m_reader = std::move(*reader);
    m_ringGeneration = message.ringGeneration;
    // Numbers start afresh in a new ring.
    m_notifiedFrame = 0;
    m_seenFrame = 0;
    return true;
}

void FrameClient::handleWake()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_reader)
            return;
        // Empties the wake's ready list, so that the next frame is an edge again.
        std::array<epoll_event, 4> events;
        // A full batch of 4 may leave more behind, so only a shorter one ends the loop; an error,
        // returned as -1, ends it too.
        while (::epoll_wait(m_reader->wakeFd(), events.data(), int(events.size()), 0) == int(events.size())) { }
        // A ring in disorder announces no frame (0), so only then is it asked whether it is.
        uint64_t newest = m_reader->newestNumber();
        if (newest == 0 && m_reader->isBroken()) {
            invalidateLocked();
            return;
        }
        // Wakes can merge: with 4 already told, frames 5 to 7 arriving together give one delivery
        // for 7, and a later wake that still finds 7 stops here.
        if (newest <= m_notifiedFrame)
            return; // someone else's write, or a frame already told of
        m_notifiedFrame = newest;
    }
    deliverNewFrame();
}

// The caller holds m_mutex. Descriptors are unwatched before they are let go, while their numbers
// still refer to them. Calling it again does nothing more, and m_queue, null if attach() failed
// early, is used only when a socket or reader exists.
void FrameClient::invalidateLocked()
{
    if (m_socket.valid()) {
        m_queue->loop().unwatch(m_socket.get());
        m_socket.reset();
    }
    if (m_reader) {
        m_queue->loop().unwatch(m_reader->wakeFd());
        m_reader.reset();
    }
    m_valid = false;
}

void FrameClient::deliverNewFrame()
{
    std::lock_guard delivery(m_deliveryMutex);
    // Tested under m_deliveryMutex, which stop() also holds when it sets the flag from another
    // thread: a delivery either finishes before stop() goes on or sees the flag here.
    if (m_stopped.load())
        return;
    frameInvalidated();
    if (m_newFrameHandler)
        m_newFrameHandler(*this);
}

std::shared_ptr<RingReader> FrameClient::readerIfValid() const
{
    std::lock_guard lock(m_mutex);
    // Still null on a valid client until its first ring arrives, so callers test the pointer and
    // not just validity.
    return m_valid ? m_reader : nullptr;
}

std::shared_ptr<const HeldFrame> FrameClient::holdNewestFrame(uint64_t after)
{
    auto reader = readerIfValid();
    return reader ? reader->holdNewest(after) : nullptr;
}

FrameClient::NewestFrame FrameClient::newestFrame() const
{
    auto reader = readerIfValid();
    if (!reader)
        return {};
    // Unheld: a hold here would share its lock with whoever this client passes the ring on to.
    auto [number, surface] = reader->newestUnheld();
    return { number, std::move(surface) };
}

std::shared_ptr<Surface> FrameClient::newestSurface() const
{
    return newestFrame().surface;
}

void FrameClient::markNewestFrameSeen()
{
    auto reader = readerIfValid();
    // Locked only after readerIfValid() has returned, since that call takes the same mutex.
    std::lock_guard lock(m_mutex);
    if (reader)
        m_seenFrame = reader->newestNumber();
}

bool FrameClient::hasNewFrame() const
{
    auto reader = readerIfValid();
    std::lock_guard lock(m_mutex);
    // Only order matters, not gaps: with 7 seen, a newest frame of 9 counts as new, while 7 does
    // not.
    return reader && reader->newestNumber() > m_seenFrame;
}

uint64_t FrameClient::newestFrameNumber() const
{
    auto reader = readerIfValid();
    return reader ? reader->newestNumber() : 0;
}

std::optional<RingHandles> FrameClient::ringHandles() const
{
    auto reader = readerIfValid();
    if (!reader)
        return std::nullopt;
    return reader->handles();
}

std::shared_ptr<const OwnedFd> FrameClient::ringControl() const
{
    auto reader = readerIfValid();
    return reader ? reader->handles().control : nullptr;
}

std::optional<SurfaceGeometry> FrameClient::ringGeometry() const
{
    auto reader = readerIfValid();
    if (!reader)
        return std::nullopt;
    return reader->geometry();
}

bool FrameClient::isValid() const
{
    std::lock_guard lock(m_mutex);
    return m_valid;
}

void FrameClient::stop()
{
    // From a hook the delivery lock is already ours (and m_stopped then stops later hooks).
    auto delivery = lockDeliveryUnlessOnQueue(m_queue, m_deliveryMutex);
    m_stopped.store(true);
    // Taken after the delivery lock, the same order as a hook that calls a getter; the reverse
    // order could deadlock with it.
    std::lock_guard lock(m_mutex);
    invalidateLocked();
}

} // namespace kestrow::framesharing
