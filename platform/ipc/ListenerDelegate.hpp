#pragma once

// Decides about each new connection of a Listener. shouldAcceptNewConnection runs on the
// listener's queue; to accept, configure the connection, resume it and return true. A connection
// refused (false) is invalidated. The listener holds its delegate weakly.

#include <memory>

namespace kestrow::ipc {

class Connection;

class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    virtual bool shouldAcceptNewConnection(std::shared_ptr<Connection> connection) = 0;
};

} // namespace kestrow::ipc
