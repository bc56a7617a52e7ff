/*
 * Connects to one frame server over a local socket and keeps the surface and number of the newest
 * frame it announced. The shared queue's loop calls receiveMessages(), which applies messages
 * under m_mutex and then, with that lock released, runs the hooks through deliverNewFrame(). A
 * closed link, a broken rule and stop() all end in invalidateLocked(), after which the client
 * stays invalid. Where both locks are held, m_deliveryMutex is taken before m_mutex.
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
    if (credentials.uid != ::geteuid())
        return std::unexpected(Error::withCode("frame server of another user", EPERM));
    return std::move(*socket);
}

bool isServerSurface(const SurfaceGeometry& geometry)
{
    return geometry.pixelFormat == Surface::pixelFormatBGRA && geometry.bytesPerElement == 4 && geometry.planeCount == 0;
}

} // namespace

FrameClient::~FrameClient()
{
    stop();
}

std::expected<void, Error> FrameClient::attach(const Description& description, const Options&, NewFrameHandler handler)
{
    auto uuid = stringEntry(description, uuidKey);
    // The UUID comes from a description that may hold anything, so its form is checked before it
    // goes into a socket address.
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
    // Held across watch(), so a message that arrives at once makes receiveMessages() wait until
    // m_socket and m_valid are set. The handler is stored before that, because deliverNewFrame()
    // reads it without m_mutex.
    std::lock_guard lock(m_mutex);
    // The loop gets only a weak reference, so a watched socket does not keep its client alive. The
    // strong one taken inside lasts for the call, which means the destructor can run on the queue
    // itself.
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
    bool newFrame = false;
    {
        std::lock_guard lock(m_mutex);
        std::array<ReceivedFrameMessage, maxMessagesPerRead> batch;
        // With 40 messages waiting, the reads return 16, 16 and 8, and the short one ends the
        // loop. With 100 waiting, it ends after four full reads, at 64.
        for (size_t taken = 0; taken < messagesPerTurn && m_socket.valid();) {
            size_t count = receiveFrameMessages(m_socket.get(), batch);
            for (size_t i = 0; i < count; ++i) {
                auto& received = batch[i];
                if (received.status == ReceivedFrameMessage::Status::wouldBlock)
                    break;
                uint64_t before = m_frame;
                if (received.status != ReceivedFrameMessage::Status::received
                    || !applyLocked(received.message, std::move(received.surfaceFd))) {
                    // Frames applied earlier in this turn are not delivered either: the surface is
                    // already gone, so the hooks would find nothing to show.
                    invalidateLocked();
                    return;
                }
                // A surface sent again under the current number is applied but is not a new frame,
                // so it alone wakes nobody.
                newFrame = newFrame || m_frame > before;
            }
            if (count < maxMessagesPerRead)
                break; // the socket had no more
            taken += count;
        }
    }
    // Called after m_mutex is released, since hooks may call newestSurface() and the other
    // accessors, which lock it again.
    if (newFrame)
        deliverNewFrame();
}

bool FrameClient::applyLocked(const FrameMessage& message, OwnedFd surfaceFd)
{
    // An equal number passes, as a replaced surface may arrive under the number already known: at
    // frame 7, a 6 is refused while 7 and 9 are accepted.
    if (message.frameNumber < m_frame)
        return false;
    if (message.kind == FrameMessage::surfaceFrame) {
        if (!isServerSurface(message.geometry))
            return false;
        auto surface = Surface::adopt(std::move(surfaceFd), message.geometry);
        if (!surface)
            return false;
        m_surface = std::move(*surface);
    } else if (!m_surface) {
        return false; // a frame of a surface never sent
    }
    m_frame = message.frameNumber;
    return true;
}

void FrameClient::invalidateLocked()
{
    if (m_socket.valid()) {
        // Unwatched while the descriptor is still open, as its number may be reused once it is
        // closed.
        m_queue->loop().unwatch(m_socket.get());
        m_socket.reset();
    }
    // m_frame is kept, so newestFrameNumber() still gives the last number while newestFrame()
    // pairs it with a null surface.
    m_surface.reset();
    m_valid = false;
}

void FrameClient::deliverNewFrame()
{
    std::lock_guard delivery(m_deliveryMutex);
    // Checked under the delivery lock, so a stop() that finished after the messages were read
    // still prevents this delivery.
    if (m_stopped.load())
        return;
    frameInvalidated();
    if (m_newFrameHandler)
        m_newFrameHandler(*this);
}

std::shared_ptr<Surface> FrameClient::newestSurface() const
{
    std::lock_guard lock(m_mutex);
    return m_frame > 0 ? m_surface : nullptr;
}

FrameClient::NewestFrame FrameClient::newestFrame() const
{
    std::lock_guard lock(m_mutex);
    return { m_frame, m_frame > 0 ? m_surface : nullptr };
}

void FrameClient::markNewestFrameSeen()
{
    std::lock_guard lock(m_mutex);
    // Marks whatever is newest at this moment, which may be later than the frame the caller last
    // read.
    m_seenFrame = m_frame;
}

bool FrameClient::hasNewFrame() const
{
    std::lock_guard lock(m_mutex);
    return m_valid && m_frame > m_seenFrame;
}

uint64_t FrameClient::newestFrameNumber() const
{
    std::lock_guard lock(m_mutex);
    return m_frame;
}

bool FrameClient::isValid() const
{
    std::lock_guard lock(m_mutex);
    return m_valid;
}

void FrameClient::stop()
{
    // From a hook the delivery lock is already ours (and m_stopped then stops later hooks).
    std::unique_lock<std::mutex> delivery;
    if (!m_queue || !m_queue->isCurrent())
        delivery = std::unique_lock(m_deliveryMutex);
    m_stopped.store(true);
    std::lock_guard lock(m_mutex);
    invalidateLocked();
}

} // namespace kestrow::framesharing
