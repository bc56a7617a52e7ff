#pragma once

// The service's end of a named service: accepts connections on its own queue and hands each one
// to the delegate.
//
// Made with a loop (create's second argument), the listener's queue and every accepted
// connection's queue run on that loop, next to whatever else it serves (a service passes the main
// queue's loop: then its connections, its listener and its main queue share the main thread and
// hand work to each other without a thread hop). Made without, the listener and each connection
// have a thread of their own.
//
// create() adopts the listening socket that systemd passed when the service was socket-activated
// (LISTEN_FDS/LISTEN_PID naming this process; the variables are then unset so that children do not
// inherit them), and otherwise binds the service's socket itself (ServiceSocketPath.hpp). Binding
// replaces a stale socket left by a dead service, but refuses (EADDRINUSE) while a live one listens
// there. The owner holds the Listener; invalidate() or dropping it stops accepting and removes the
// socket file it bound (never an adopted one, which belongs to the socket unit).
//
// Peers yet to pass their check cost descriptors and memory before anyone knows who they are, so
// they are bounded: a peer of another user is closed at once; at most maxPendingHandshakesPerUser
// connections of one user may be short of a passed check (one more ends the oldest of them), and
// each has handshakeTimeout to say its hello (Handshake.hpp). When the process runs out of
// descriptors, a reserve descriptor is given up for a moment to accept and close the newcomer, so
// that it learns at once instead of waiting in the backlog. Every accepted connection gets the
// listener's PeerVerifier (setPeerVerifier; codeSignatureVerifier() unless set) before the delegate
// sees it.

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/ListenerDelegate.hpp"
#include "platform/ipc/PeerRequirement.hpp"
#include "platform/system/OwnedFd.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace kestrow::ipc {

class Connection;

class Listener : public std::enable_shared_from_this<Listener> {
    struct ConstructionKey { };

public:
    static std::expected<std::shared_ptr<Listener>, Error> create(const std::string& serviceName,
        std::shared_ptr<dispatch::EventLoop> loop = nullptr);

    Listener(ConstructionKey, OwnedFd socket, std::string boundPath, ino_t boundInode, std::shared_ptr<dispatch::SerialQueue> queue,
        std::shared_ptr<dispatch::EventLoop> connectionLoop);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setDelegate(const std::shared_ptr<ListenerDelegate>& delegate);
    void setPeerVerifier(PeerVerifier verifier);
    // handshakeTimeout unless set.
    void setHandshakeTimeout(std::chrono::milliseconds timeout);
    void resume();
    void invalidate();

    // The socket file this listener bound; empty when it adopted an activated socket.
    const std::string& socketPath() const { return m_boundPath; }
    std::shared_ptr<dispatch::Queue> queue() const { return m_queue; }

private:
    class PendingHandshakes;

    void acceptReady();
    OwnedFd acceptOne();
    void admit(const std::shared_ptr<Connection>& connection, uid_t uid, std::chrono::milliseconds timeout);
    void pauseAccepting();

    const std::shared_ptr<dispatch::SerialQueue> m_queue;
    const std::shared_ptr<dispatch::EventLoop> m_connectionLoop; // null: a thread per connection
    const std::string m_boundPath;
    const ino_t m_boundInode;

    std::mutex m_mutex; // guards the members below
    OwnedFd m_socket;
    std::weak_ptr<ListenerDelegate> m_delegate;
    PeerVerifier m_verifier = codeSignatureVerifier(serviceDebugComponent);
    std::chrono::milliseconds m_handshakeTimeout;
    std::shared_ptr<const OwnedFd> m_programFile; // this process's program, for its hellos
    OwnedFd m_reserve; // given up to accept and close a newcomer when out of descriptors
    std::shared_ptr<PendingHandshakes> m_pending; // shared with the connections it counts
    bool m_resumed = false;
    bool m_invalidated = false;
};

} // namespace kestrow::ipc
