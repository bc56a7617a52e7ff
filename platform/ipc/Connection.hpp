#pragma once

// One connection between a client and a named service, from either end.
//
// The client side is made for a service name (createForService) and connects on resume(); the
// service side comes from a Listener, which hands it to its delegate before resume(). Configure a
// connection (interfaces, exported object, handlers, code-signing requirement) before resume().
//
// Queue: each connection has its own serial queue, which also reads its socket. Incoming messages
// (ExportedObject::invoke), reply handlers, proxy error handlers, and the interruption and
// invalidation handlers all run there, one at a time; messages and replies in the order the peer
// sent them. A client's queue has a thread of its own, which carries frames and so asks for
// real-time scheduling (dispatch/RealtimeScheduling.hpp); a service's connections get queues on the
// loop their Listener was given (say the main queue's, so that handing a message to the main
// queue costs no thread hop), or threads of their own. Everything else may be called from any
// thread.
//
// Peer: before anything the peer sent is delivered, the handshake (Handshake.hpp) finds out who
// the peer is, bound to the connection and not to a message: the process that connected (service
// side) or that sent the service's hello (client side). A peer of another user is refused. With a
// code-signing requirement set, the peer must also satisfy it (the PeerVerifier,
// codeSignatureVerifier() unless set); this side sends it nothing but the hello until then, and a
// peer that fails is never heard and the connection is invalidated. A slow check holds up no other
// connection on the same loop. From then on every frame must come from that same process, still
// running the program it was judged by. A service-side connection whose peer has not said its
// hello in time ends. processIdentifier() is the peer's pid once it has passed (0 on a client
// in a sandbox of its own, where the service's pid is 0). With KESTROW_DEBUG=1 each refused peer
// is explained in one line on standard error (DebugLog.hpp), and so is each client connection
// that finds no service to connect to.
//
// End: the link breaks when the peer goes away, sends anything malformed (then the connection ends,
// never a partial delivery), exceeds a bound of Limits.hpp, or fails a check; or when invalidate()
// is called. Then, on the connection's queue and in this order: the error handler of every message
// still waiting for a reply (once per message), the interruption handler if an established peer
// went away, and the invalidation handler, exactly once in the connection's life. We never
// re-establish a link: an interrupted connection is also invalidated. After invalidate() returns,
// no message or reply is delivered and nothing is sent. At the end the connection drops its
// handlers, interfaces and exported object (which is how reference cycles through them are
// broken), and its queue closes (and the queue's own thread, if it has one, ends); if the peer's
// check is still running then, the idle queue closes once it has returned, which nobody waits for.
// A resumed connection keeps itself alive until its queue has closed.

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/Handshake.hpp"
#include "platform/ipc/Interface.hpp"
#include "platform/ipc/MessageCodec.hpp"
#include "platform/ipc/PeerRequirement.hpp"
#include "platform/ipc/PendingReplies.hpp"
#include "platform/ipc/RemoteProxy.hpp"
#include "platform/system/Badge.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrow::ipc {

class ExportedObject;
class Listener;
class MessageSocket;
class Reply;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Only per-user services exist; there is no privileged variant.
    enum class Options : uint64_t {
        none = 0,
    };

    // A client connection to the named service. An invalid name or a missing service is reported
    // the same way as a service that goes away: resume() leads to the invalidation handler.
    static std::expected<std::shared_ptr<Connection>, Error> createForService(std::string serviceName,
        Options options = Options::none);
    // The service side of an accepted socket (the Listener's job; tests use it with socketpairs).
    // With a loop, the connection's queue runs on it (SerialQueue::createOnLoop); without, on a
    // thread of its own.
    static std::expected<std::shared_ptr<Connection>, Error> createFromAcceptedSocket(OwnedFd socket,
        std::shared_ptr<dispatch::EventLoop> loop = nullptr);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setRemoteObjectInterface(Interface interface);
    void setExportedInterface(Interface interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    void setCodeSigningRequirement(std::string requirement);
    // What judges the peer against the requirement; codeSignatureVerifier() unless set.
    void setPeerVerifier(PeerVerifier verifier);
    // A service side's: the program file its hello brings, for a client that cannot see this
    // process (PeerIdentity.hpp). The Listener sets its own; none unless set.
    void setOwnProgramFile(std::shared_ptr<const OwnedFd> file);

    void resume();
    void invalidate();

    std::shared_ptr<RemoteProxy> remoteObjectProxyWithErrorHandler(RemoteProxy::ErrorHandler errorHandler);

    // Runs then on the connection's queue once everything this side has sent so far has been
    // handed to the kernel; never if the connection ends first. For a sender that may have more
    // than one message of the largest size for the peer: it sends the next after this has run
    // (Limits.hpp, maxQueuedOutgoingBytes).
    void whenSentWritten(dispatch::Work then);

    // How far this side got with its peer. It only moves on (from none), and is final once the
    // connection has ended, so the handlers that the end runs read the last word: a client tells
    // by it an attempt that never worked (try again later, and say why) from a lost connection.
    enum class Contact {
        none,        // no link: nothing listens on the service's socket, or not resumed yet
        linked,      // linked, but nothing delivered from the peer: a link that ends so was ended
                     // by the peer (or broke) before it answered anything, say because it refused us
        refusedPeer, // this side refused the peer: another user, or it failed the requirement
        answered,    // the peer was accepted and a message or reply of its was delivered
    };
    Contact contact() const { return m_contact.load(std::memory_order_acquire); }

    // The peer's pid; 0 until its first frame has been received and checked.
    pid_t processIdentifier() const { return m_processIdentifier.load(); }
    std::shared_ptr<dispatch::Queue> queue() const { return m_queue; }

    // Any thread. Only a RemoteProxy may send a message, and only a Reply may answer one or give
    // back its place among the unanswered requests (the badges say so, where a friend would open
    // every private member to them).
    void sendRequest(size_t methodIndex, Values arguments, RemoteProxy::ReplyHandler handler,
        std::shared_ptr<const RemoteProxy::ErrorHandler> errorHandler, RemoteProxy::Unencodable unencodable,
        Badge<RemoteProxy>);
    std::optional<size_t> remoteMethodIndex(std::string_view selector, Badge<RemoteProxy>) const;
    void sendReply(uint64_t serial, size_t methodIndex, Values values, Badge<Reply>);
    void abandonReply(uint64_t serial, bool expectsReply, Badge<Reply>);
    void releaseAnswerSlot(Badge<Reply>);
    // Any thread, before resume(): the Listener's, which counts the connections short of a passed
    // check. The peer has timeout to say its hello; onOver runs once, when the handshake is over
    // (Handshake.hpp).
    void setHandshakeObserver(std::chrono::milliseconds timeout, std::function<void()> onOver,
        Badge<Listener>);

private:
    struct ConstructionKey { };
    enum class Role {
        client,
        service,
    };
    enum class State {
        created,
        active,
        ended,
    };
    enum class EndReason {
        invalidated,
        peerGone,
        failed,
    };
    struct Pending {
        size_t methodIndex;
        RemoteProxy::ReplyHandler handler;
        std::shared_ptr<const RemoteProxy::ErrorHandler> errorHandler;
    };

public:
    Connection(ConstructionKey, Role role, std::string serviceName, std::shared_ptr<dispatch::SerialQueue> queue, OwnedFd acceptedSocket);

private:
    // Any thread.
    void requestEnd(EndReason reason);
    // resume()'s: the link could not be made; ends the connection.
    void failResume(EndReason reason);
    std::shared_ptr<MessageSocket> activeSocket() const;

    // Connection queue only.
    void onSocketEvent(uint32_t events);
    bool handleFrame(const FrameHeader& header, std::span<const std::byte> body, std::vector<OwnedFd> fds);
    bool acceptHello(std::span<const std::byte> body, std::vector<OwnedFd> fds, MessageSocket& socket);
    bool identifyService(MessageSocket& socket, std::optional<OwnedFd> sentProgram);
    void beginPeerCheck(PeerProcess peer);
    void finishPeerCheck(bool passed);
    // False, the peer refused, when it no longer runs the program it was checked with.
    bool establishPeer(MessageSocket& socket);
    void endHandshakeIfPending();
    bool deliverRequest(const FrameHeader& header, std::span<const std::byte> body, std::vector<OwnedFd> fds);
    bool deliverReply(const FrameHeader& header, std::span<const std::byte> body, std::vector<OwnedFd> fds);
    void noteAnswer();
    void resumeReadingIfBelowBound();
    void end(EndReason reason);

    // Any thread: this side refuses its peer, and with KESTROW_DEBUG=1 says why.
    const char* debugComponent() const;
    void refusePeer(pid_t pid, std::string_view why);

    const Role m_role;
    const std::string m_serviceName;
    const std::shared_ptr<dispatch::SerialQueue> m_queue;
    OwnedFd m_acceptedSocket;

    mutable std::mutex m_mutex; // guards everything up to m_self
    State m_state = State::created;
    std::shared_ptr<const Interface> m_remoteInterface;
    std::shared_ptr<const Interface> m_exportedInterface;
    std::shared_ptr<ExportedObject> m_exportedObject;
    std::function<void()> m_interruptionHandler;
    std::function<void()> m_invalidationHandler;
    std::optional<std::string> m_requirement;
    PeerVerifier m_verifier;
    std::shared_ptr<const OwnedFd> m_programFile;
    std::shared_ptr<MessageSocket> m_socket;
    PendingReplies<Pending> m_pending;
    uint64_t m_nextSerial = 1;
    bool m_linkFailed = false; // resume() could not make the link; the end is queued
    std::shared_ptr<Connection> m_self;

    std::atomic<pid_t> m_processIdentifier { 0 };
    std::atomic<Contact> m_contact { Contact::none };
    std::atomic<size_t> m_unanswered { 0 };

    // Its observer is set from any thread, under its own lock; the rest is the connection queue's
    // (Handshake.hpp).
    Handshake m_handshake;

    // Connection queue only.
    bool m_established = false;
    bool m_ended = false;
};

} // namespace kestrow::ipc
