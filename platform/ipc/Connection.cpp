#include "platform/ipc/Connection.hpp"

#include "platform/dispatch/Queue.hpp"
#include "platform/ipc/ExportedObject.hpp"
#include "platform/ipc/Limits.hpp"
#include "platform/ipc/MessageSocket.hpp"
#include "platform/ipc/PeerIdentity.hpp"
#include "platform/ipc/Reply.hpp"
#include "platform/ipc/ServiceSocketPath.hpp"
#include "platform/system/DebugLog.hpp"
#include "platform/system/LocalSocketAddress.hpp"
#include "platform/system/System.hpp"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrow::ipc {

namespace {

std::expected<OwnedFd, Error> connectToService(const std::string& serviceName)
{
    auto directory = serviceDirectory(serviceName);
    if (!directory)
        return std::unexpected(directory.error());
    auto address = system::LocalSocketAddress::inDirectory(*directory, serviceSocketName);
    if (!address)
        return std::unexpected(address.error());
    auto socket = system::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (!socket)
        return std::unexpected(socket.error());
    // Credential passing must be on before the first byte goes out (MessageSocket::create sets it
    // again; doing it here too keeps the connect itself out of any window).
    int one = 1;
    ::setsockopt(socket->get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    // A full backlog (EAGAIN) fails like a missing service instead of blocking the caller.
    if (auto connected = address->connect(socket->get()); !connected)
        return std::unexpected(connected.error());
    return std::move(*socket);
}

} // namespace

std::expected<std::shared_ptr<Connection>, Error> Connection::createForService(std::string serviceName, Options options)
{
    if (options != Options::none)
        return std::unexpected(Error::withCode("connection options", EINVAL));
    auto queue = dispatch::SerialQueue::create("kestrow.ipc", dispatch::SerialQueue::Priority::frames);
    if (!queue)
        return std::unexpected(queue.error());
    return std::make_shared<Connection>(ConstructionKey(), Role::client, std::move(serviceName), std::move(*queue), OwnedFd());
}

std::expected<std::shared_ptr<Connection>, Error> Connection::createFromAcceptedSocket(OwnedFd socket,
    std::shared_ptr<dispatch::EventLoop> loop)
{
    if (loop)
        return std::make_shared<Connection>(ConstructionKey(), Role::service, std::string(), dispatch::SerialQueue::createOnLoop(std::move(loop)), std::move(socket));
    // Normal priority: the peer is not checked yet, and what it sends must not be able to keep a
    // real-time thread busy (a client's own connection thread may be real-time: it hears only
    // from the service).
    auto queue = dispatch::SerialQueue::create("kestrow.ipc");
    if (!queue)
        return std::unexpected(queue.error());
    return std::make_shared<Connection>(ConstructionKey(), Role::service, std::string(), std::move(*queue), std::move(socket));
}

Connection::Connection(ConstructionKey, Role role, std::string serviceName, std::shared_ptr<dispatch::SerialQueue> queue, OwnedFd acceptedSocket)
    : m_role(role)
    , m_serviceName(std::move(serviceName))
    , m_queue(std::move(queue))
    , m_acceptedSocket(std::move(acceptedSocket))
    , m_verifier(codeSignatureVerifier(role == Role::service ? serviceDebugComponent : clientDebugComponent))
{
}

const char* Connection::debugComponent() const
{
    return m_role == Role::service ? serviceDebugComponent : clientDebugComponent;
}

void Connection::refusePeer(pid_t pid, std::string_view why)
{
    m_contact.store(Contact::refusedPeer, std::memory_order_release);
    system::debugLine(debugComponent(), "refused peer ", pid, ": ", why);
}

Connection::~Connection()
{
    // Only reached once nothing refers to the connection: not resumed, or ended. The socket (if
    // any) closes with its last holder; the queue stops with its last holder. The handshake's
    // observer, if the connection was neither resumed nor invalidated, hears as the handshake goes.
    if (m_socket)
        m_socket->detach();
}

void Connection::setRemoteObjectInterface(Interface interface)
{
    std::lock_guard lock(m_mutex);
    m_remoteInterface = std::make_shared<const Interface>(std::move(interface));
}

void Connection::setExportedInterface(Interface interface)
{
    std::lock_guard lock(m_mutex);
    m_exportedInterface = std::make_shared<const Interface>(std::move(interface));
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object)
{
    std::lock_guard lock(m_mutex);
    m_exportedObject = std::move(object);
}

void Connection::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_interruptionHandler = std::move(handler);
}

void Connection::setInvalidationHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_invalidationHandler = std::move(handler);
}

void Connection::setCodeSigningRequirement(std::string requirement)
{
    std::lock_guard lock(m_mutex);
    m_requirement = std::move(requirement);
}

void Connection::setPeerVerifier(PeerVerifier verifier)
{
    std::lock_guard lock(m_mutex);
    m_verifier = std::move(verifier);
}

void Connection::setOwnProgramFile(std::shared_ptr<const OwnedFd> file)
{
    std::lock_guard lock(m_mutex);
    m_programFile = std::move(file);
}

void Connection::setHandshakeObserver(std::chrono::milliseconds timeout, std::function<void()> onOver, Badge<Listener>)
{
    m_handshake.setObserver(timeout, std::move(onOver));
}

void Connection::resume()
{
    std::unique_lock lock(m_mutex);
    if (m_state != State::created)
        return;
    m_state = State::active;
    m_self = shared_from_this(); // released when the connection ends
    bool corked = m_requirement.has_value();
    auto programFile = m_role == Role::service ? m_programFile : nullptr;
    lock.unlock();

    auto fd = m_role == Role::client ? connectToService(m_serviceName) : std::expected<OwnedFd, Error>(std::move(m_acceptedSocket));
    if (!fd) {
        system::debugLine(debugComponent(), "cannot connect to ", m_serviceName, ": ", fd.error().message());
        failResume(EndReason::failed);
        return;
    }
    m_contact.store(Contact::linked, std::memory_order_release);
    auto socket = MessageSocket::create(std::move(*fd), *m_queue);
    if (!socket) {
        failResume(EndReason::failed);
        return;
    }
    std::shared_ptr<MessageSocket> shared = std::move(*socket);
    shared->setBodyLimit(helloBodySize);
    std::optional<PeerProcess> servicePeer;
    if (m_role == Role::service) {
        // The process that connected, as the kernel fixed it then; and with a requirement, its
        // program now, before anything it sent is read.
        auto peer = peerOfSocket(shared->fd());
        if (!peer) {
            system::debugLine(debugComponent(), "refused a peer: ", peer.error().message());
            failResume(EndReason::failed);
            return;
        }
        if (peer->uid != ::geteuid() || (corked && !openPeerExecutable(*peer))) {
            refusePeer(peer->pid, peer->uid != ::geteuid() ? "it runs as another user" : "its program could not be opened");
            failResume(EndReason::failed);
            return;
        }
        shared->expectCredentials(peer->pid, peer->uid);
        // Seen by the queue's work through m_socket, set below under the lock.
        m_handshake.setPeerPid(peer->pid);
        servicePeer = std::move(*peer);
    }
    // The hello goes out first; until the peer has passed the requirement, nothing else does.
    // A service's hello brings its program file, for a client that cannot see its process.
    if (shared->send(encodeHello(std::move(programFile)), MessageSocket::Cork::bypass) == MessageSocket::SendOutcome::failed) {
        failResume(EndReason::peerGone);
        return;
    }
    if (corked)
        shared->cork();

    lock.lock();
    if (m_state != State::active)
        return; // invalidated meanwhile; its end is queued and closes nothing of ours yet
    m_socket = shared;
    lock.unlock();
    auto attached = shared->attach([weak = weak_from_this()](uint32_t events) {
        if (auto self = weak.lock())
            self->onSocketEvent(events);
    });
    if (!attached) {
        requestEnd(EndReason::failed);
        return;
    }
    if (servicePeer) {
        if (corked) {
            m_queue->async([self = shared_from_this(), peer = std::move(*servicePeer)]() mutable {
                if (!self->m_ended)
                    self->beginPeerCheck(std::move(peer));
            });
        }
        m_queue->asyncAfter(m_handshake.timeout(), [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->endHandshakeIfPending();
        });
    }
}

void Connection::invalidate()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::ended)
            return;
        m_state = State::ended;
    }
    requestEnd(EndReason::invalidated);
}

void Connection::failResume(EndReason reason)
{
    {
        // Messages sent from now on wait for the end that is queued below, which reports them to
        // their error handlers: they were sent before the connection ended.
        std::lock_guard lock(m_mutex);
        m_linkFailed = true;
    }
    requestEnd(reason);
}

void Connection::requestEnd(EndReason reason)
{
    m_queue->async([self = shared_from_this(), reason] { self->end(reason); });
}

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxyWithErrorHandler(RemoteProxy::ErrorHandler errorHandler)
{
    return std::make_shared<RemoteProxy>(weak_from_this(), std::move(errorHandler));
}

std::optional<size_t> Connection::remoteMethodIndex(std::string_view selector, Badge<RemoteProxy>) const
{
    std::lock_guard lock(m_mutex);
    return m_remoteInterface ? m_remoteInterface->methodIndex(selector) : std::nullopt;
}

std::shared_ptr<MessageSocket> Connection::activeSocket() const
{
    std::lock_guard lock(m_mutex);
    return m_state == State::active ? m_socket : nullptr;
}

void Connection::sendRequest(size_t methodIndex, Values arguments, RemoteProxy::ReplyHandler handler,
    std::shared_ptr<const RemoteProxy::ErrorHandler> errorHandler, RemoteProxy::Unencodable unencodable,
    Badge<RemoteProxy>)
{
    std::shared_ptr<const Interface> interface;
    std::shared_ptr<MessageSocket> socket;
    bool expectsReply = false;
    uint64_t serial = 0;
    {
        // One look under the lock on the common path: what the encoding needs, and the message's
        // place among those waiting for a reply (taken back below if it cannot be encoded; its
        // reply cannot come before it has been sent).
        std::lock_guard lock(m_mutex);
        if (m_state != State::active || (!m_socket && !m_linkFailed) || !m_remoteInterface)
            return; // an ended connection drops the message; nothing runs
        interface = m_remoteInterface;
        socket = m_socket;
        expectsReply = methodIndex < interface->methods().size() && interface->methods()[methodIndex].reply.has_value();
        if (expectsReply) {
            serial = m_nextSerial++;
            m_pending.add(serial, Pending { methodIndex, std::move(handler), errorHandler });
        }
        if (!socket)
            return; // the link failed as it was made: the end that is queued reports the message
    }
    auto frame = encodeFrame(FrameKind::request, serial, *interface, methodIndex, OfReply::no, arguments);
    if (frame) {
        if (socket->send(std::move(*frame)) == MessageSocket::SendOutcome::failed)
            requestEnd(EndReason::peerGone);
        return;
    }
    if (expectsReply) {
        std::lock_guard lock(m_mutex);
        auto taken = m_pending.take(serial);
        if (!taken)
            return; // the connection ended meanwhile, and its end has reported this message
        handler = std::move(taken->handler);
    }
    if (unencodable == RemoteProxy::Unencodable::refuse) {
        if (expectsReply && handler)
            m_queue->async([weak = weak_from_this(), handler = std::move(handler)]() mutable {
                if (auto self = weak.lock(); self && !self->m_ended)
                    handler(Values());
            });
        return;
    }
    if (errorHandler && *errorHandler)
        m_queue->async([weak = weak_from_this(), errorHandler, error = frame.error()] {
            // Unless the connection has ended meanwhile: then its end has had the last word.
            if (auto self = weak.lock(); self && !self->m_ended)
                (*errorHandler)(error);
        });
}

void Connection::sendReply(uint64_t serial, size_t methodIndex, Values values, Badge<Reply>)
{
    std::shared_ptr<const Interface> interface;
    {
        std::lock_guard lock(m_mutex);
        interface = m_exportedInterface;
    }
    auto socket = activeSocket();
    if (!socket || !interface)
        return;
    auto frame = encodeFrame(FrameKind::reply, serial, *interface, methodIndex, OfReply::yes, values);
    // Values that do not fit the interface would leave the peer waiting for ever: say no answer comes.
    auto outcome = socket->send(frame ? std::move(*frame) : encodeEmptyFrame(FrameKind::abandoned, serial));
    if (outcome == MessageSocket::SendOutcome::failed)
        requestEnd(EndReason::peerGone);
}

void Connection::abandonReply(uint64_t serial, bool expectsReply, Badge<Reply>)
{
    if (!expectsReply)
        return;
    if (auto socket = activeSocket()) {
        if (socket->send(encodeEmptyFrame(FrameKind::abandoned, serial)) == MessageSocket::SendOutcome::failed)
            requestEnd(EndReason::peerGone);
    }
}

void Connection::whenSentWritten(dispatch::Work then)
{
    if (auto socket = activeSocket())
        socket->whenWritten(std::move(then));
}

void Connection::releaseAnswerSlot(Badge<Reply>)
{
    // Reading stopped when the count reached the bound; the release that brings it back under
    // the bound starts it again.
    if (m_unanswered.fetch_sub(1) == maxUnansweredRequests) {
        m_queue->async([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->resumeReadingIfBelowBound();
        });
    }
}

void Connection::resumeReadingIfBelowBound()
{
    // Two reasons pause reading, too many unanswered requests and a peer check in progress; either
    // one keeps it paused, whichever of them is lifted first.
    auto socket = activeSocket();
    if (!socket || socket->isReading() || !m_established || m_unanswered.load() >= maxUnansweredRequests)
        return;
    socket->setReading(true);
    // Frames read before the pause are delivered before anything new is read.
    auto outcome = socket->processBuffered([this](MessageSocket::ReceivedFrame& frame) {
        return handleFrame(frame.header, frame.body, std::move(frame.fds));
    });
    if (outcome == MessageSocket::ReadOutcome::failed)
        end(EndReason::failed);
}

void Connection::onSocketEvent(uint32_t events)
{
    auto socket = activeSocket();
    if (!socket)
        return;
    if ((events & EPOLLOUT) && !socket->flush()) {
        end(EndReason::peerGone);
        return;
    }
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        return;
    if (!socket->isReading()) {
        // Paused (by the bound or a peer check): a hang-up still ends the connection (it would be
        // reported again and again otherwise), but nothing more is read.
        end(EndReason::peerGone);
        return;
    }
    auto outcome = socket->receive([this](MessageSocket::ReceivedFrame& frame) {
        return handleFrame(frame.header, frame.body, std::move(frame.fds));
    });
    if (outcome == MessageSocket::ReadOutcome::closed) {
        end(EndReason::peerGone);
    } else if (outcome == MessageSocket::ReadOutcome::failed) {
        if (socket->peerLeftItsProgram())
            system::debugLine(debugComponent(), "ended the connection of peer ", m_handshake.peerPid(), ": it executed another program after its check");
        end(EndReason::failed);
    }
}

bool Connection::handleFrame(const FrameHeader& header, std::span<const std::byte> body, std::vector<OwnedFd> fds)
{
    std::shared_ptr<MessageSocket> socket;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::active)
            return false;
        socket = m_socket;
    }
    bool handled = false;
    if (!m_established) {
        // Only the service's hello may bring a descriptor: its program file.
        bool fdsFit = fds.empty() || (m_role == Role::client && fds.size() == 1);
        handled = !m_handshake.helloReceived() && header.kind == FrameKind::hello && fdsFit && acceptHello(body, std::move(fds), *socket);
        if (handled && !m_established) {
            // What follows the hello stays buffered (or unread) until the verdict.
            socket->setReading(false);
            return false;
        }
    } else if (header.kind == FrameKind::request)
        handled = deliverRequest(header, body, std::move(fds));
    else if (header.kind == FrameKind::reply || header.kind == FrameKind::abandoned)
        handled = deliverReply(header, body, std::move(fds));
    if (!handled) {
        end(EndReason::failed);
        return false;
    }
    // Stop taking in more while the peer has too many requests open here.
    if (m_unanswered.load() >= maxUnansweredRequests) {
        socket->setReading(false);
        return false;
    }
    return true;
}

bool Connection::acceptHello(std::span<const std::byte> body, std::vector<OwnedFd> fds, MessageSocket& socket)
{
    if (!decodeHello(body))
        return false;
    m_handshake.receiveHello();
    socket.setBodyLimit(maxMessageSize);
    std::optional<OwnedFd> sentProgram;
    if (!fds.empty())
        sentProgram = std::move(fds.front());
    if (m_role == Role::client && !identifyService(socket, std::move(sentProgram)))
        return false;
    bool checked;
    {
        std::lock_guard lock(m_mutex);
        checked = m_requirement.has_value();
    }
    return (checked && !m_handshake.peerPassed()) || establishPeer(socket);
}

bool Connection::identifyService(MessageSocket& socket, std::optional<OwnedFd> sentProgram)
{
    // The service's kernel credentials of its hello: its listening socket may have been made by
    // the service manager, whose credentials the socket itself would give.
    auto peer = socket.takePeerCredentials();
    if (!peer)
        return false;
    if (peer->uid != ::geteuid()) {
        refusePeer(peer->pid, "it runs as another user");
        return false;
    }
    // A service this client cannot see (the client is in a sandbox of its own) is judged by the
    // program file it sent; one it can see, by its process, whatever it sent.
    bool outOfSight = peerIsOutOfSight(peer->pid);
    if (!outOfSight && !peer->pidfd.valid()) {
        auto pidfd = pidfdForCredentials(peer->pid, peer->uid);
        if (!pidfd) {
            refusePeer(peer->pid, "its process has gone or cannot be looked at");
            return false;
        }
        peer->pidfd = std::move(*pidfd);
    }
    m_handshake.setPeerPid(peer->pid);
    bool checked;
    {
        std::lock_guard lock(m_mutex);
        checked = m_requirement.has_value();
    }
    if (!checked)
        return true;
    if (outOfSight) {
        auto program = sentProgram ? sentProgramFile(std::move(*sentProgram))
                                   : std::unexpected(Error::withCode("out of sight, and it sent no program file", ENOENT));
        if (!program) {
            refusePeer(peer->pid, program.error().message());
            return false;
        }
        peer->executable = std::move(*program);
        peer->executableSentByPeer = true;
    } else if (!openPeerExecutable(*peer)) {
        refusePeer(peer->pid, "its program could not be opened");
        return false;
    }
    beginPeerCheck(std::move(*peer));
    return true;
}

void Connection::beginPeerCheck(PeerProcess peer)
{
    std::string requirement;
    PeerVerifier verifier;
    {
        std::lock_guard lock(m_mutex);
        requirement = m_requirement.value_or(std::string());
        verifier = m_verifier;
    }
    m_handshake.beginCheck(std::move(peer), std::move(requirement), std::move(verifier), m_queue,
        [weak = weak_from_this()](bool passed) {
            if (auto self = weak.lock())
                self->finishPeerCheck(passed);
        });
}

void Connection::finishPeerCheck(bool passed)
{
    m_handshake.finishCheck(passed);
    auto socket = activeSocket();
    if (m_ended || !socket)
        return; // ended, or invalidated and its end is queued
    if (!passed) {
        // The verifier has said why.
        m_contact.store(Contact::refusedPeer, std::memory_order_release);
        end(EndReason::failed);
        return;
    }
    if (!m_handshake.helloReceived())
        return; // established once the hello comes
    if (!establishPeer(*socket)) {
        end(EndReason::failed);
        return;
    }
    // Delivers what came right behind the hello, then reads on, each within the bound.
    resumeReadingIfBelowBound();
}

bool Connection::establishPeer(MessageSocket& socket)
{
    if (auto watch = m_handshake.takeProgramWatch(); watch.valid()) {
        // What was read during the check, or before it, was written by the program checked only
        // if the peer runs it still.
        if (!stillRunsWatchedProgram(watch.get())) {
            refusePeer(m_handshake.peerPid(), "it executed another program during its check");
            return false;
        }
        socket.expectProgram(std::move(watch));
    }
    m_established = true;
    m_processIdentifier.store(m_handshake.peerPid());
    socket.uncork();
    m_handshake.reportOver();
    return true;
}

void Connection::endHandshakeIfPending()
{
    // Only the peer's own part is timed: the check of its program is this side's work, and may
    // take longer on a slow machine without the peer's doing.
    if (!m_handshake.helloReceived())
        end(EndReason::failed);
}

bool Connection::deliverRequest(const FrameHeader& header, std::span<const std::byte> body, std::vector<OwnedFd> fds)
{
    std::shared_ptr<const Interface> interface;
    std::shared_ptr<ExportedObject> object;
    {
        std::lock_guard lock(m_mutex);
        interface = m_exportedInterface;
        object = m_exportedObject;
    }
    if (!interface || !object || header.methodIndex >= interface->methods().size())
        return false;
    bool expectsReply = interface->methods()[header.methodIndex].reply.has_value();
    if (expectsReply != (header.serial != 0))
        return false;
    auto arguments = decodeValues(body, std::move(fds), *interface, header.methodIndex, OfReply::no);
    if (!arguments)
        return false;
    noteAnswer();
    m_unanswered.fetch_add(1);
    object->invoke(header.methodIndex, std::move(*arguments), Reply(weak_from_this(), header.serial, header.methodIndex, expectsReply));
    return true;
}

bool Connection::deliverReply(const FrameHeader& header, std::span<const std::byte> body, std::vector<OwnedFd> fds)
{
    std::shared_ptr<const Interface> interface;
    size_t methodIndex = 0;
    {
        std::lock_guard lock(m_mutex);
        auto waiting = m_pending.find(header.serial);
        if (!waiting)
            return false; // an answer to nothing we asked
        interface = m_remoteInterface;
        methodIndex = waiting->methodIndex;
    }
    std::optional<Values> values;
    if (header.kind == FrameKind::reply) {
        auto decoded = decodeValues(body, std::move(fds), *interface, methodIndex, OfReply::yes);
        if (!decoded)
            return false;
        values = std::move(*decoded);
    } else if (!body.empty() || !fds.empty()) {
        return false;
    }
    std::optional<Pending> taken;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::active)
            return true; // invalidated meanwhile: the end reports this message to its error handler
        taken = m_pending.take(header.serial);
    }
    noteAnswer();
    if (!taken)
        return true;
    auto& pending = *taken;
    if (values) {
        if (pending.handler)
            pending.handler(std::move(*values));
    } else if (pending.errorHandler && *pending.errorHandler) {
        (*pending.errorHandler)(Error::withCode("reply abandoned", ECANCELED));
    }
    return true;
}

void Connection::noteAnswer()
{
    // Every frame of an established peer passes here; only the first changes anything.
    if (m_contact.load(std::memory_order_relaxed) != Contact::answered)
        m_contact.store(Contact::answered, std::memory_order_release);
}

void Connection::end(EndReason reason)
{
    if (m_ended)
        return;
    m_ended = true;
    PendingReplies<Pending> pending;
    std::shared_ptr<MessageSocket> socket;
    std::function<void()> interruptionHandler;
    std::function<void()> invalidationHandler;
    std::shared_ptr<ExportedObject> exportedObject;
    std::shared_ptr<Connection> self;
    {
        std::lock_guard lock(m_mutex);
        m_state = State::ended;
        pending = std::exchange(m_pending, {});
        socket = std::move(m_socket);
        interruptionHandler = std::move(m_interruptionHandler);
        invalidationHandler = std::move(m_invalidationHandler);
        exportedObject = std::move(m_exportedObject);
        m_remoteInterface.reset();
        m_exportedInterface.reset();
        self = std::move(m_self);
    }
    if (socket)
        socket->detach();
    auto error = reason == EndReason::peerGone ? Error::withCode("connection interrupted", ECONNRESET)
                                               : Error::withCode("connection invalid", ECANCELED);
    pending.drain([&](uint64_t, Pending& entry) {
        if (entry.errorHandler && *entry.errorHandler)
            (*entry.errorHandler)(error);
    });
    if (reason == EndReason::peerGone && m_established && interruptionHandler)
        interruptionHandler();
    if (invalidationHandler)
        invalidationHandler();
    // The handlers' captures, the exported object and, last, possibly this connection itself are
    // released here, on the connection's queue. Nothing of the connection's runs on the queue after
    // this (its own thread, if it has one, ends with it), even if someone still holds the
    // connection. A peer check still running is cancelled: it closes the peer's descriptors itself.
    interruptionHandler = nullptr;
    invalidationHandler = nullptr;
    exportedObject.reset();
    socket.reset();
    m_handshake.end();
    m_queue->close();
    self.reset();
}

} // namespace kestrow::ipc
