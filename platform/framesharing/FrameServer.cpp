/*
 * Runs the server side of frame sharing: it lists a named server, accepts local clients on the
 * shared queue, and passes each one the current ring's descriptors over its socket. The owner's
 * calls and the queue's handlers meet in one mutex, and methods ending in Locked expect it to be
 * held. A ring goes to clients once it is sealed, at creation, at the first frame drawn here, or
 * through offerRing() after a handover. Raising the ring generation is what makes links due for a
 * new send. Stopping is final: later calls find m_stopped, and late handlers find their link or
 * entry gone.
 */
#include "platform/framesharing/FrameServer.hpp"

#include "platform/framesharing/FrameMessage.hpp"
#include "platform/framesharing/FrameSharingQueue.hpp"
#include "platform/framesharing/ServerUuid.hpp"
#include "platform/surface/SurfaceCopy.hpp"
#include "platform/system/System.hpp"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrow::framesharing {

namespace {

// EPOLLIN is watched though clients have nothing to say, since it also reports end of stream;
// epoll adds EPOLLHUP and EPOLLERR unasked.
constexpr uint32_t linkEvents = EPOLLIN | EPOLLRDHUP;
// After accept fails for want of descriptors, the listener rests this long: the waiting
// connection keeps it readable, and retrying at once would spin.
constexpr auto acceptPause = std::chrono::milliseconds(100);

// Compares the peer's user id, as the kernel recorded it for the connection, with our effective
// one. A failed lookup counts as a stranger.
bool isPeerOurs(int socket)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::geteuid();
}

} // namespace

FrameServer::~FrameServer()
{
    stop();
}

// Needs a shared_ptr to own the object already, as weak_from_this() would otherwise give an empty
// pointer and the handlers would do nothing; create() sees to that. The names and description are
// set here before the server is handed out, which is why their getters take no lock.
std::expected<void, Error> FrameServer::start(std::string name, const Options& options)
{
    auto queue = FrameSharingQueue::shared();
    if (!queue)
        return std::unexpected(queue.error());
    m_queue = std::move(*queue);
    auto uuid = makeServerUuid();
    if (!uuid)
        return std::unexpected(uuid.error());
    m_uuid = std::move(*uuid);
    m_name = std::move(name);
    m_description = {
        { std::string(uuidKey), m_uuid },
        { std::string(applicationNameKey), options.applicationName.value_or(program_invocation_short_name) },
        { std::string(serverNameKey), m_name },
    };

    std::lock_guard lock(m_mutex);
    auto entry = ServerEntry::publish(m_uuid, m_description);
    if (!entry)
        return std::unexpected(entry.error());
    m_entry = std::move(*entry);
    // The handler holds the server weakly: a strong pointer kept by the loop would prevent the
    // destructor, and with it stop(), from running.
    auto watched = m_queue->loop().watch(m_entry.listener(), EPOLLIN, [weak = weak_from_this()](uint32_t) {
        if (auto self = weak.lock())
            self->acceptClients();
    });
    if (!watched) {
        // Undone so that the directory does not list a server that nobody accepts for.
        m_entry.withdraw();
        return std::unexpected(watched.error());
    }
    return {};
}

void FrameServer::acceptClients()
{
    std::lock_guard lock(m_mutex);
    // One wake may stand for several waiting connections, so accept until the socket has no more.
    while (m_entry.isPublished()) {
        int accepted = system::retryOnEintr([&] { return ::accept4(m_entry.listener(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
        if (accepted < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // These errors concern a single connection; the next one may still be good.
            if (errno == ECONNABORTED || errno == EPERM || errno == EPROTO)
                continue;
            m_queue->loop().setEvents(m_entry.listener(), 0);
            m_queue->asyncAfter(acceptPause, [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    self->resumeAccepting();
            });
            return;
        }
        OwnedFd socket(accepted);
        // The accepted socket closes as it leaves scope, so with 256 links attached the 257th
        // client sees its connection end.
        if (m_links.size() >= maxClients || !isPeerOurs(socket.get()))
            continue;
        // Handlers know a link by this id, not by its descriptor, because ids are not reused and
        // descriptor numbers are.
        uint64_t linkId = m_nextLinkId++;
        int fd = socket.get();
        auto watched = m_queue->loop().watch(fd, linkEvents, [weak = weak_from_this(), linkId](uint32_t events) {
            if (auto self = weak.lock())
                self->handleLinkEvent(linkId, events);
        });
        if (!watched)
            continue;
        auto [it, inserted] = m_links.emplace(linkId, Link { std::move(socket) });
        countReceiversLocked();
        flushLocked(linkId, it->second);
    }
}

void FrameServer::resumeAccepting()
{
    std::lock_guard lock(m_mutex);
    // stop() may have run during the pause, and then there is no listener to wake.
    if (m_entry.isPublished())
        m_queue->loop().setEvents(m_entry.listener(), EPOLLIN);
}

void FrameServer::handleLinkEvent(uint64_t linkId, uint32_t events)
{
    std::lock_guard lock(m_mutex);
    auto it = m_links.find(linkId);
    if (it == m_links.end())
        return;
    // Checked before EPOLLOUT: a link that is both writable and gone is dropped, not sent to.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        // Clients send nothing: readable means gone (end of stream) or misbehaving.
        dropLinkLocked(it);
        return;
    }
    if (events & EPOLLOUT)
        flushLocked(linkId, it->second);
}

// Sends only the current ring, so a link still blocked on generation 2 when 3 is made goes
// straight to 3. After a false return the link reference dangles.
bool FrameServer::flushLocked(uint64_t linkId, Link& link)
{
    if (!m_ring || link.sentRingGeneration == m_ringGeneration)
        return true;
    if (!m_ring->isSealedForReceivers())
        return true; // sent once its publisher has sealed it (offerRing)
    auto handles = m_ring->reopenedForReceiver();
    if (!handles) {
        dropLinkLocked(m_links.find(linkId)); // out of descriptors: this client cannot take part
        return false;
    }
    // The order tells the receiver what each descriptor is: control, wake, then the surfaces by
    // slot, five in all for a ring of three. The numbers are borrowed, so handles must outlive the
    // send.
    std::vector<int> descriptors { handles->control->get(), handles->wake->get() };
    for (const auto& slot : handles->slots)
        descriptors.push_back(slot->fd());
    FrameMessage message { FrameMessage::ring, m_ring->size(), m_ringGeneration, m_ring->geometry() };
    SendResult result = sendFrameMessage(link.socket.get(), message, descriptors);

    switch (result) {
    case SendResult::sent:
        link.sentRingGeneration = m_ringGeneration;
        if (link.waitingForWritable) {
            link.waitingForWritable = false;
            // EPOLLOUT is taken off again, since a socket with room stays writable and would keep
            // waking the queue.
            m_queue->loop().setEvents(link.socket.get(), linkEvents);
        }
        return true;
    case SendResult::wouldBlock:
        // The generation stays unmarked, so the EPOLLOUT event makes flushLocked() try again.
        if (!link.waitingForWritable) {
            link.waitingForWritable = true;
            m_queue->loop().setEvents(link.socket.get(), linkEvents | EPOLLOUT);
        }
        return true;
    case SendResult::broken:
        dropLinkLocked(m_links.find(linkId));
        return false;
    }
    return true;
}

void FrameServer::dropLinkLocked(std::map<uint64_t, Link>::iterator link)
{
    // Unwatched before it is closed, so the descriptor number cannot reach a handler of another
    // link that reuses it; a handler already running finds its link id gone.
    m_queue->loop().unwatch(link->second.socket.get());
    m_links.erase(link);
    countReceiversLocked();
}

void FrameServer::countReceiversLocked()
{
    if (m_ring)
        m_ring->setReceiverCount(m_links.size());
}

std::expected<void, Error> FrameServer::makeRing(uint64_t width, uint64_t height, uint32_t ringSize)
{
    return makeRing(width, height, ringSize, true);
}

std::expected<void, Error> FrameServer::makeRing(uint64_t width, uint64_t height, uint32_t ringSize, bool sealed)
{
    // Checked at 64 bits before the casts below: a width of 4294967297 would otherwise be cut to
    // 1.
    if (width == 0 || width > Surface::maxDimension || height == 0 || height > Surface::maxDimension)
        return std::unexpected(Error::withCode("FrameServer::makeRing", EINVAL));
    // Made before the lock is taken, so that clients and frames of the old ring are not held up by
    // the allocation. stop() can therefore come first, and m_stopped is looked at afterwards.
    auto ring = FrameRing::create(static_cast<uint32_t>(width), static_cast<uint32_t>(height), ringSize,
        sealed ? FrameRing::Sealing::now : FrameRing::Sealing::later);
    if (!ring)
        return std::unexpected(ring.error());
    auto publisher = FramePublisher::forRing(**ring);
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        return std::unexpected(Error::withCode("FrameServer::makeRing", ESHUTDOWN));
    // Clients move to the new ring: a process still publishing into the old one has no one to
    // publish for.
    if (m_ring)
        m_ring->setReceiverCount(0);
    m_ring = std::move(*ring);
    m_publisher.emplace(std::move(publisher));
    // Slot 0 is an ordinary frame again; surfaceWithWidth() sets the flag once this returns.
    m_copying = false;
    m_handedOver = false;
    ++m_ringGeneration;
    countReceiversLocked();
    offerRingLocked();
    return {};
}

std::optional<FrameServer::DrawingFrame> FrameServer::beginFrame()
{
    std::lock_guard lock(m_mutex);
    if (m_stopped || !m_publisher)
        return std::nullopt;
    sealUnlessHandedOverLocked();
    // In a copying ring slot 0 is kept out, as the owner draws there.
    return m_publisher->beginFrame(m_copying ? std::optional<uint32_t>(0) : std::nullopt);
}

uint64_t FrameServer::publish(DrawingFrame frame, uint64_t timestamp)
{
    std::lock_guard lock(m_mutex);
    // The slot is checked first because the new ring may be smaller: slot 3 of a ring of four
    // would overrun a ring of three. The surface comparison then catches an equal slot number from
    // another ring.
    if (m_stopped || !m_publisher || frame.slot() >= m_ring->size() || frame.surface() != m_ring->handles().slots[frame.slot()])
        return 0; // drawn in a ring that is gone; dropping it gives its surface back
    return m_publisher->publish(std::move(frame), timestamp);
}

std::optional<RingHandles> FrameServer::handOver()
{
    std::lock_guard lock(m_mutex);
    if (m_stopped || !m_ring)
        return std::nullopt;
    // From here on, drawing in this process no longer seals the ring, which would shut out the
    // process that was given it.
    m_handedOver = true;
    return m_ring->handOverHandles();
}

void FrameServer::offerRing()
{
    std::lock_guard lock(m_mutex);
    offerRingLocked();
}

void FrameServer::sealUnlessHandedOverLocked()
{
    // Publishing here means that no other process will: sealed now, and clients may have it.
    if (!m_handedOver && !m_ring->isSealedForReceivers() && m_ring->sealForReceivers())
        offerRingLocked();
}

size_t FrameServer::clientCount() const
{
    std::lock_guard lock(m_mutex);
    return m_links.size();
}

void FrameServer::offerRingLocked()
{
    for (auto it = m_links.begin(); it != m_links.end();) {
        // flushLocked() may erase this link; erasing from a map leaves the next iterator valid.
        auto next = std::next(it);
        flushLocked(it->first, it->second);
        it = next;
    }
}

std::expected<std::shared_ptr<Surface>, Error> FrameServer::surfaceWithWidth(uint64_t width, uint64_t height)
{
    // One surface more than a ring of frames needs: the drawing surface is never a frame, and
    // the others must still leave a surface to copy into while a client holds one of them.
    // Not sealed yet: the process the ring may be handed to must map it first.
    auto made = makeRing(width, height, defaultRingSize + 1, false);
    if (!made)
        return std::unexpected(made.error());
    // makeRing() has let go of the lock, so stop() may have taken the ring away since.
    std::lock_guard lock(m_mutex);
    if (m_stopped || !m_ring)
        return std::unexpected(Error::withCode("FrameServer::surfaceWithWidth", ESHUTDOWN));
    m_copying = true;
    return m_ring->handles().slots.front();
}

bool FrameServer::publish()
{
    // Keeps the source surface alive through the copy, which runs without the lock; if the ring is
    // replaced meanwhile, the final publish returns 0 and the frame counts as skipped.
    std::shared_ptr<Surface> drawn;
    auto frame = [&]() -> std::optional<DrawingFrame> {
        std::lock_guard lock(m_mutex);
        if (m_stopped || !m_publisher || !m_copying)
            return std::nullopt;
        sealUnlessHandedOverLocked();
        drawn = m_ring->handles().slots.front();
        return m_publisher->beginFrame(0);
    }();
    if (!frame || !copySurface(*drawn, *frame->surface()))
        return false;
    return publish(std::move(*frame)) != 0;
}

bool FrameServer::hasClients() const
{
    std::lock_guard lock(m_mutex);
    return !m_links.empty();
}

void FrameServer::stop()
{
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        return;
    m_stopped = true;
    if (m_queue) {
        // Unwatched while the descriptors are still open, before the entry is withdrawn and the
        // links are closed. m_queue is null when start() failed to get one.
        if (m_entry.isPublished())
            m_queue->loop().unwatch(m_entry.listener());
        for (auto& [id, link] : m_links)
            m_queue->loop().unwatch(link.socket.get());
    }
    m_entry.withdraw();
    m_links.clear();
    if (m_ring)
        m_ring->setReceiverCount(0);
    m_publisher.reset();
    m_ring.reset();
}

} // namespace kestrow::framesharing
