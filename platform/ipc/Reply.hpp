#pragma once

// The answer to one incoming message: move-only, sent at most once, from any thread.
//
// For a method with a reply, calling the Reply sends the values (checked against the exported
// interface) to the peer, whose reply handler then runs. A Reply that is dropped unsent, or whose
// values do not match the interface, tells the peer that no answer will come: the error handler
// of the proxy that sent the message runs there instead. A second call does nothing, and so does
// any call once the connection has ended.
//
// Every incoming message, one-way ones included, holds a place in the connection's bound on
// unanswered requests (maxUnansweredRequests) until its Reply is sent or destroyed. Code that hands
// a message to another queue should move the Reply along, so that a peer flooding the connection
// is slowed down instead of filling that queue.

#include "platform/ipc/Value.hpp"

#include <cstdint>
#include <memory>

namespace kestrow::ipc {

class Connection;

class Reply {
public:
    Reply() = default;
    Reply(std::weak_ptr<Connection> connection, uint64_t serial, size_t methodIndex, bool expectsReply);
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    // False for a one-way message, and once the Reply has been used.
    bool expectsReply() const { return m_armed && m_expectsReply; }

    void operator()(Values values);
    template<typename... T>
    void send(T&&... values)
    {
        (*this)(pack(std::forward<T>(values)...));
    }

private:
    void finish(Values* values);

    std::weak_ptr<Connection> m_connection;
    uint64_t m_serial = 0;
    size_t m_methodIndex = 0;
    bool m_expectsReply = false;
    bool m_armed = false;
};

} // namespace kestrow::ipc
