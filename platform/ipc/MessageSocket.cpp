#include "platform/ipc/MessageSocket.hpp"

#include "platform/ipc/PeerIdentity.hpp"

#include "platform/ipc/Limits.hpp"
#include "platform/system/System.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// Linux 6.5 and later; glibc 2.36 does not name them yet.
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace kestrow::ipc {

namespace {

// Reads never use less room than this; an idle connection holds no buffer at all.
constexpr size_t readChunk = 16 * 1024;
// The chunk-sized buffer that the last connection on this thread to run dry gave back, for the
// next read on this thread to take: a busy connection then reads message after message without
// taking a buffer from the allocator and giving it back each time, and an idle one still holds
// none. Only ever touched by the thread that owns it.
thread_local std::unique_ptr<std::byte[]> spareInput;

// Successive reads per readiness report, so that one busy peer cannot starve the loop's other work.
constexpr int readsPerEvent = 16;

void setFlag(int fd, int option, int value)
{
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

} // namespace

std::expected<void, Error> MessageSocket::passCredentials(int fd)
{
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) < 0)
        return std::unexpected(Error::fromErrno("setsockopt(SO_PASSCRED)"));
    // Older kernels lack it; the owner then opens a pidfd from the credentials' pid.
    setFlag(fd, SO_PASSPIDFD, 1);
    return {};
}

std::expected<std::shared_ptr<MessageSocket>, Error> MessageSocket::create(OwnedFd fd, dispatch::SerialQueue& queue)
{
    auto prepared = passCredentials(fd.get());
    if (!prepared)
        return std::unexpected(prepared.error());
    return std::make_shared<MessageSocket>(ConstructionKey(), std::move(fd), queue);
}

MessageSocket::MessageSocket(ConstructionKey, OwnedFd fd, dispatch::SerialQueue& queue)
    : m_fd(std::move(fd))
    , m_queue(queue)
{
}

MessageSocket::~MessageSocket()
{
    detach();
}

std::expected<void, Error> MessageSocket::attach(dispatch::EventLoop::FdHandler handler)
{
    std::lock_guard lock(m_sendMutex);
    auto watched = m_queue.watch(m_fd.get(), EPOLLIN, std::move(handler));
    if (!watched)
        return watched;
    m_attached = true;
    m_interest = EPOLLIN;
    updateInterestLocked();
    return {};
}

void MessageSocket::detach()
{
    std::deque<WrittenMark> dropped; // their work is let go of after the lock: it may hold anything
    std::lock_guard lock(m_sendMutex);
    if (m_attached)
        m_queue.unwatch(m_fd.get());
    m_attached = false;
    m_broken = true;
    m_outgoing.clear();
    m_queuedBytes = 0;
    dropped.swap(m_writtenMarks);
    ::shutdown(m_fd.get(), SHUT_RDWR);
}

namespace {

size_t descriptorCount(const EncodedFrame& frame)
{
    return frame.surfaces.size() + frame.files.size();
}

} // namespace

ssize_t MessageSocket::sendSome(std::span<const iovec> pieces, const EncodedFrame* descriptors)
{
    msghdr message {};
    message.msg_iov = const_cast<iovec*>(pieces.data());
    message.msg_iovlen = pieces.size();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxFdsPerMessage)] {};
    // A frame's descriptors go with its first byte, and only then.
    size_t count = descriptors ? descriptorCount(*descriptors) : 0;
    if (count > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        auto* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * count);
        for (size_t i = 0; i < count; ++i) {
            int fd = i < descriptors->surfaces.size() ? descriptors->surfaces[i]->fd()
                                                      : descriptors->files[i - descriptors->surfaces.size()]->get();
            std::memcpy(CMSG_DATA(header) + i * sizeof(int), &fd, sizeof fd);
        }
    }
    return system::retryOnEintr([&] { return ::sendmsg(m_fd.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

ssize_t MessageSocket::sendQueuedLocked()
{
    constexpr size_t maxPieces = 64;
    std::array<iovec, maxPieces> pieces;
    size_t count = 0;
    for (const auto& outgoing : m_outgoing) {
        if (count == maxPieces)
            break;
        // Descriptors travel with the first byte of a call, so a frame that carries some opens one;
        // a corked socket writes only what bypasses the cork.
        if (count > 0 && (descriptorCount(outgoing.frame) > 0 || (m_corked && outgoing.cork != Cork::bypass)))
            break;
        pieces[count++] = iovec { const_cast<std::byte*>(outgoing.frame.bytes.data() + outgoing.offset),
            outgoing.frame.bytes.size() - outgoing.offset };
    }
    const auto& front = m_outgoing.front();
    return sendSome(std::span(pieces.data(), count), front.offset == 0 ? &front.frame : nullptr);
}

bool MessageSocket::gatherUntilTurnEndLocked()
{
    if (m_flushAtTurnEnd)
        return true;
    auto self = weak_from_this();
    if (self.expired())
        return false;
    m_flushAtTurnEnd = m_queue.atTurnEnd([self] {
        if (auto socket = self.lock())
            socket->flushGathered();
    });
    return m_flushAtTurnEnd;
}

void MessageSocket::flushGathered()
{
    {
        std::lock_guard lock(m_sendMutex);
        m_flushAtTurnEnd = false;
    }
    // A failure breaks the socket; the loop then reports it to the owner as an error or hang-up.
    flush();
}

bool MessageSocket::mayWriteLocked() const
{
    return !m_outgoing.empty() && (!m_corked || m_outgoing.front().cork == Cork::bypass);
}

void MessageSocket::updateInterestLocked()
{
    if (!m_attached)
        return;
    // Frames gathered for the turn's end need no report that the socket is writable.
    bool awaitWritable = mayWriteLocked() && !m_flushAtTurnEnd;
    uint32_t events = (m_reading ? uint32_t(EPOLLIN) : 0u) | (awaitWritable ? uint32_t(EPOLLOUT) : 0u);
    if (events == m_interest)
        return;
    m_interest = events;
    m_queue.setEvents(m_fd.get(), events);
}

MessageSocket::SendOutcome MessageSocket::send(EncodedFrame frame, Cork cork)
{
    std::lock_guard lock(m_sendMutex);
    if (m_broken)
        return SendOutcome::failed;
    size_t offset = 0;
    bool gathered = m_outgoing.empty() && descriptorCount(frame) == 0 && gatherUntilTurnEndLocked();
    if (m_outgoing.empty() && !gathered && (!m_corked || cork == Cork::bypass)) {
        iovec piece { frame.bytes.data(), frame.bytes.size() };
        auto sent = sendSome(std::span(&piece, 1), &frame);
        if (sent < 0 && errno != EAGAIN) {
            m_broken = true;
            return SendOutcome::failed;
        }
        if (sent == static_cast<ssize_t>(frame.bytes.size()))
            return SendOutcome::sent;
        offset = sent > 0 ? static_cast<size_t>(sent) : 0;
    }
    if (m_queuedBytes + (frame.bytes.size() - offset) > maxQueuedOutgoingBytes) {
        // More than a peer that reads can be owed: disconnect it rather than queue without end.
        m_broken = true;
        return SendOutcome::failed;
    }
    m_queuedBytes += frame.bytes.size() - offset;
    m_outgoing.push_back(Outgoing { std::move(frame), offset, cork });
    updateInterestLocked();
    return SendOutcome::queued;
}

void MessageSocket::whenWritten(dispatch::Work then)
{
    std::lock_guard lock(m_sendMutex);
    if (m_broken)
        return;
    if (m_queuedBytes == 0)
        m_queue.async(std::move(then));
    else
        m_writtenMarks.push_back(WrittenMark { m_leftBytes + m_queuedBytes, std::move(then) });
}

void MessageSocket::cork()
{
    std::lock_guard lock(m_sendMutex);
    m_corked = true;
    updateInterestLocked();
}

void MessageSocket::uncork()
{
    std::lock_guard lock(m_sendMutex);
    m_corked = false;
    updateInterestLocked();
}

bool MessageSocket::flush()
{
    std::lock_guard lock(m_sendMutex);
    if (m_broken)
        return false;
    while (mayWriteLocked()) {
        auto sent = sendQueuedLocked();
        if (sent < 0) {
            if (errno == EAGAIN)
                break;
            m_broken = true;
            return false;
        }
        m_queuedBytes -= static_cast<size_t>(sent);
        m_leftBytes += static_cast<uint64_t>(sent);
        while (!m_writtenMarks.empty() && m_writtenMarks.front().leftBytes <= m_leftBytes) {
            m_queue.async(std::move(m_writtenMarks.front().then));
            m_writtenMarks.pop_front();
        }
        for (auto left = static_cast<size_t>(sent); left > 0;) {
            auto& front = m_outgoing.front();
            size_t rest = front.frame.bytes.size() - front.offset;
            if (left < rest) {
                front.offset += left;
                break;
            }
            left -= rest;
            m_outgoing.pop_front();
        }
        if (!m_outgoing.empty() && m_outgoing.front().offset > 0)
            break; // the socket took less than it was given: it is full
    }
    updateInterestLocked();
    return true;
}

void MessageSocket::setReading(bool reading)
{
    std::lock_guard lock(m_sendMutex);
    m_reading = reading;
    updateInterestLocked();
}

std::optional<PeerProcess> MessageSocket::takePeerCredentials()
{
    return std::exchange(m_peer, std::nullopt);
}

void MessageSocket::expectCredentials(pid_t pid, uid_t uid)
{
    m_expectedWriter = std::pair(pid, uid);
}

MessageSocket::ReadOutcome MessageSocket::receive(const FrameHandler& onFrame)
{
    auto outcome = processBuffered(onFrame);
    if (outcome != ReadOutcome::idle)
        return outcome;
    for (int i = 0; i < readsPerEvent && m_reading; ++i) {
        bool drained = false;
        if (!readOnce(outcome, drained))
            return outcome;
        outcome = processBuffered(onFrame);
        if (outcome != ReadOutcome::idle)
            return outcome;
        if (drained) {
            // Saves a read that would only say EAGAIN; the loop reports the socket again when more comes.
            releaseInputIfEmpty();
            return ReadOutcome::idle;
        }
    }
    return ReadOutcome::idle;
}

void MessageSocket::reserveInput(size_t room)
{
    size_t live = m_inEnd - m_inBegin;
    if (m_inCapacity - m_inEnd >= room)
        return;
    if (m_inCapacity - live >= room && m_inBegin > 0) {
        std::memmove(m_in.get(), m_in.get() + m_inBegin, live);
    } else if (live == 0 && room <= readChunk && spareInput) {
        m_in = std::move(spareInput);
        m_inCapacity = readChunk;
    } else {
        auto larger = std::make_unique_for_overwrite<std::byte[]>(live + room);
        if (live > 0)
            std::memcpy(larger.get(), m_in.get() + m_inBegin, live);
        m_in = std::move(larger);
        m_inCapacity = live + room;
    }
    m_inBegin = 0;
    m_inEnd = live;
}

void MessageSocket::releaseInputIfEmpty()
{
    if (m_inBegin != m_inEnd)
        return;
    // Idle: hold no buffer; a chunk-sized one waits on this thread for the next read.
    if (m_inCapacity == readChunk && !spareInput)
        spareInput = std::move(m_in);
    m_in.reset();
    m_inCapacity = m_inBegin = m_inEnd = 0;
}

bool MessageSocket::readOnce(ReadOutcome& outcome, bool& drained)
{
    reserveInput(readChunk);
    iovec iov { m_in.get() + m_inEnd, m_inCapacity - m_inEnd };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int) * maxFdsPerMessage)];
    msghdr message {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    auto received = system::retryOnEintr([&] { return ::recvmsg(m_fd.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
    if (received < 0) {
        if (errno == EAGAIN) {
            releaseInputIfEmpty();
            outcome = ReadOutcome::idle;
        } else {
            outcome = errno == ECONNRESET || errno == EPIPE ? ReadOutcome::closed : ReadOutcome::failed;
        }
        return false;
    }

    // Take ownership of every descriptor first, so that each is closed on any failure below.
    std::optional<ucred> credentials;
    OwnedFd pidfd;
    bool excessFds = false;
    for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET)
            continue;
        if (header->cmsg_type == SCM_RIGHTS) {
            size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                m_receivedFds.emplace_back(fd);
            }
        } else if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred value;
            std::memcpy(&value, CMSG_DATA(header), sizeof value);
            credentials = value;
        } else if (header->cmsg_type == SCM_PIDFD && header->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
            pidfd.reset(fd);
        }
    }
    if (m_receivedFds.size() > maxFdsPerMessage)
        excessFds = true;
    if ((message.msg_flags & MSG_CTRUNC) || excessFds) {
        outcome = ReadOutcome::failed;
        return false;
    }
    if (received == 0) {
        outcome = ReadOutcome::closed;
        return false;
    }
    if (!credentials) {
        outcome = ReadOutcome::failed; // bytes the kernel did not vouch for
        return false;
    }
    if (!m_sawData) {
        m_sawData = true;
        // Every later read would open the same pidfd again.
        setFlag(m_fd.get(), SO_PASSPIDFD, 0);
        m_peer.emplace();
        m_peer->pid = credentials->pid;
        m_peer->uid = credentials->uid;
        m_peer->gid = credentials->gid;
        m_peer->pidfd = std::move(pidfd);
        if (!m_expectedWriter)
            m_expectedWriter = std::pair(credentials->pid, credentials->uid);
    }
    if (std::pair(credentials->pid, credentials->uid) != *m_expectedWriter) {
        outcome = ReadOutcome::failed; // written by another process than the peer's
        return false;
    }
    if (m_programWatch.valid() && !stillRunsWatchedProgram(m_programWatch.get())) {
        m_peerLeftItsProgram = true;
        outcome = ReadOutcome::failed;
        return false;
    }
    drained = static_cast<size_t>(received) < iov.iov_len;
    m_inEnd += static_cast<size_t>(received);
    return true;
}

MessageSocket::ReadOutcome MessageSocket::processBuffered(const FrameHandler& onFrame)
{
    for (;;) {
        size_t available = m_inEnd - m_inBegin;
        if (available < sizeof(FrameHeader))
            break;
        auto header = parseHeader(std::span<const std::byte, sizeof(FrameHeader)>(m_in.get() + m_inBegin, sizeof(FrameHeader)));
        if (!header || header->bodySize > m_bodyLimit)
            return ReadOutcome::failed;
        if (available < sizeof(FrameHeader) + header->bodySize) {
            // Make room for the whole frame at once rather than growing chunk by chunk.
            reserveInput(sizeof(FrameHeader) + header->bodySize - available);
            break;
        }
        // The frame's descriptors came with its first byte, so they are here by now.
        if (m_receivedFds.size() < header->fdCount)
            return ReadOutcome::failed;
        ReceivedFrame frame;
        frame.header = *header;
        frame.body = std::span<const std::byte>(m_in.get() + m_inBegin + sizeof(FrameHeader), header->bodySize);
        for (size_t i = 0; i < header->fdCount; ++i) {
            frame.fds.push_back(std::move(m_receivedFds.front()));
            m_receivedFds.pop_front();
        }
        m_inBegin += sizeof(FrameHeader) + header->bodySize;
        bool goOn = onFrame(frame);
        if (m_inBegin == m_inEnd)
            m_inBegin = m_inEnd = 0;
        if (!goOn)
            return ReadOutcome::stopped;
    }
    // Descriptors that no frame in the buffer can claim: with nothing buffered, nobody will.
    if (m_inBegin == m_inEnd && !m_receivedFds.empty())
        return ReadOutcome::failed;
    return ReadOutcome::idle;
}

} // namespace kestrow::ipc
