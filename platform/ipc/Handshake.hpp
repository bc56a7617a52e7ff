#pragma once

// What one Connection learns of its peer in the handshake, and who waits for the handshake to end.
//
// The handshake: each side's first frame is a hello of a fixed size (a larger one ends the
// connection from its header, before its body is read). A peer of another user is refused. Who the
// peer is, is bound to the connection, not to a message (PeerIdentity.hpp): on the service side the
// process that connected (SO_PEERCRED/SO_PEERPIDFD, fixed at connect time); on the client side the
// process whose kernel credentials came with the service's hello; a client that cannot see that
// process (it runs in a sandbox of its own, where the service's pid is 0) judges the program file
// that the service's hello brings instead (PeerIdentity.hpp, docs/threat-model.md), and its
// processIdentifier() stays 0. Every frame after that must carry the kernel's credentials of that
// same process: bytes written by another process (a child that inherited the socket) or under
// credentials forged in a namespace of the peer's making end the connection. With a code-signing
// requirement set, the peer's program is opened as soon as the peer is known (the service side: at
// resume, before the hello is read), and the peer must satisfy the requirement (the PeerVerifier,
// codeSignatureVerifier() unless set) before anything it sent is delivered; the connection sends it
// nothing but the hello until then, and a peer that fails is never heard and the connection is
// invalidated. The check runs on a global queue (PeerGate) while the connection reads no further
// than the hello (what it has read stays buffered, then is delivered in order once the peer has
// passed), so a slow check holds up no other connection on the same loop. A service-side connection
// whose peer has not said its hello within the timeout (handshakeTimeout of Limits.hpp, unless its
// Listener gave another) ends; only the peer's own part is timed, not this side's check of its
// program. The peer is established once its hello has come and, with a requirement, it has passed;
// then its pid becomes the connection's processIdentifier(). With KESTROW_DEBUG=1 each refused peer
// is explained in one line on standard error (DebugLog.hpp).
//
// The check judges the program the peer runs when this side looks, and the code it runs with it
// (PeerRequirement.hpp); from then on every read must find the peer still running that program
// (its program watch, PeerIdentity.hpp): a peer that executes another program after its check is
// no longer served. What the check does not cover, by design: a process that runs an unsigned
// program, says hello and then executes a signed one before this side has opened its program (on
// the service side: between its connect and the resume of its connection; on the client side:
// before the service's hello is read) is judged by the signed program, and what it wrote before
// the exec is taken as that program's. On the client side the hello's credentials are message
// credentials: a service-side process of the same user that can make user and pid namespaces may
// name another process of its namespace in them (every later frame must then name the same), which
// the connect-time credentials of the service side rule out.
//
// This class keeps the handshake's state; its Connection reads the frames, judges them and decides
// when the peer is established. Ownership: the Connection owns its Handshake for its whole life;
// the Handshake owns the peer's check while it runs and the peer's program watch until the
// connection hands it to its socket. The observer (the Listener's, which counts the connections
// short of a passed check) is set from any thread before the connection is resumed, and its
// timeout read when it is; setPeerPid is called on the connection's queue, or by resume() before it
// lets the queue see the socket. Every other call runs on the connection's queue. The observer's
// onOver runs exactly once: on the connection's queue when the peer is established or the
// connection ends, or, for a connection neither resumed nor invalidated, when the Handshake is
// destroyed.

#include "platform/ipc/PeerRequirement.hpp"
#include "platform/system/OwnedFd.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace kestrow::dispatch {
class Queue;
}

namespace kestrow::ipc {

class PeerGate;

class Handshake {
public:
    Handshake();
    ~Handshake();
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;

    // Any thread, before the connection is resumed.
    void setObserver(std::chrono::milliseconds timeout, std::function<void()> onOver);
    std::chrono::milliseconds timeout() const;

    // The peer's pid as the kernel gave it to this process (0 from another pid namespace).
    void setPeerPid(pid_t pid) { m_peerPid = pid; }
    pid_t peerPid() const { return m_peerPid; }

    void receiveHello() { m_helloReceived = true; }
    bool helloReceived() const { return m_helloReceived; }

    // Starts the check of the peer against the requirement, and keeps the peer's program watch for
    // the connection's socket. onVerdict runs once on queue, unless the check is dropped first (by
    // finishCheck or end); it should capture the connection weakly (PeerGate.hpp).
    void beginCheck(PeerProcess peer, std::string requirement, PeerVerifier verifier,
        std::shared_ptr<dispatch::Queue> queue, std::function<void(bool passed)> onVerdict);
    // The verdict has come; the check is let go of.
    void finishCheck(bool passed);
    bool peerPassed() const { return m_peerPassed; }

    // For the connection, once the peer is established: it must still run the program it was
    // checked with before anything it sent is delivered, and from then on at every read (its
    // socket's). Invalid without a check, or once taken.
    OwnedFd takeProgramWatch() { return std::move(m_programWatch); }

    // The observer hears that the handshake is over (the peer is established), if it has not yet.
    void reportOver();
    // The connection has ended: a check still running is dropped, and the observer hears it.
    void end();

private:
    mutable std::mutex m_observerMutex; // guards the observer, the one part set from another thread
    std::chrono::milliseconds m_timeout;
    std::function<void()> m_onOver;

    pid_t m_peerPid = 0;
    bool m_helloReceived = false;
    bool m_peerPassed = false; // its check, when there is a requirement
    std::unique_ptr<PeerGate> m_gate; // the peer's check while it runs
    OwnedFd m_programWatch; // the peer's, from its check until it is established
};

} // namespace kestrow::ipc
