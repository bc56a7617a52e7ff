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

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/ListenerDelegate.hpp"
#include "platform/system/OwnedFd.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace kestrow::ipc {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    static std::expected<std::shared_ptr<Listener>, Error> create(const std::string& serviceName,
        std::shared_ptr<dispatch::EventLoop> loop = nullptr);

    // Use create().
    Listener(OwnedFd socket, std::string boundPath, ino_t boundInode, std::shared_ptr<dispatch::SerialQueue> queue,
        std::shared_ptr<dispatch::EventLoop> connectionLoop);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setDelegate(const std::shared_ptr<ListenerDelegate>& delegate);
    void resume();
    void invalidate();

    // The socket file this listener bound; empty when it adopted an activated socket.
    const std::string& socketPath() const { return m_boundPath; }
    std::shared_ptr<dispatch::Queue> queue() const { return m_queue; }

private:
    void acceptReady();
    void pauseAccepting();

    const std::shared_ptr<dispatch::SerialQueue> m_queue;
    const std::shared_ptr<dispatch::EventLoop> m_connectionLoop; // null: a thread per connection
    const std::string m_boundPath;
    const ino_t m_boundInode;

    std::mutex m_mutex; // guards the members below
    OwnedFd m_socket;
    std::weak_ptr<ListenerDelegate> m_delegate;
    bool m_resumed = false;
    bool m_invalidated = false;
};

} // namespace kestrow::ipc
