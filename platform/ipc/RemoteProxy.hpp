#pragma once

// The sending side of a connection (Connection::remoteObjectProxyWithErrorHandler). send() encodes
// a message by the connection's remote object interface and writes it at once, from the calling
// thread; messages sent from one thread arrive in that order.
//
// A reply handler runs at most once, on the connection's queue. When the link breaks or the
// connection is invalidated while a reply is outstanding, that reply never runs; this proxy's
// error handler runs instead, once for each such message, on the connection's queue. It also runs
// when the peer dropped the answer (Reply), or when the values do not fit the interface.
//
// The proxy refers to its connection weakly: a message sent through the proxy of an ended or
// destroyed connection is dropped and nothing runs. A proxy may be used from any thread.

#include "platform/ipc/Value.hpp"
#include "platform/memory/InplaceFunction.hpp"
#include "platform/system/Error.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace kestrow::ipc {

class Connection;

class RemoteProxy {
public:
    using ErrorHandler = std::function<void(const Error&)>;
    // Room for a typed reply function (MethodTable.hpp) wrapped with its unpacking, so that waiting
    // for a reply costs no heap allocation.
    using ReplyHandler = InplaceFunction<void(Values), 64>;

    RemoteProxy(std::weak_ptr<Connection> connection, ErrorHandler errorHandler);

    // What becomes of a message whose values cannot be encoded (wrong types for the method, a
    // string that is not UTF-8, too large for a message).
    enum class Unencodable {
        // The error handler runs, on the connection's queue, as for any message that got no answer.
        reportError,
        // The message fails alone: the reply handler runs with an empty value list on the
        // connection's queue, the error handler does not, and a one-way message is simply not sent.
        refuse,
    };

    // For a method without reply, replyHandler is ignored. For a method with one, an empty
    // replyHandler still waits for the answer, and the error handler still runs if none comes.
    void send(size_t methodIndex, Values arguments, ReplyHandler replyHandler = {},
        Unencodable unencodable = Unencodable::reportError);
    // The same by selector; an unknown selector is dropped like an unencodable message.
    void send(std::string_view selector, Values arguments, ReplyHandler replyHandler = {});

private:
    std::weak_ptr<Connection> m_connection;
    std::shared_ptr<const ErrorHandler> m_errorHandler;
};

// A reply handler that unpacks the reply into typed arguments:
//   replyHandler<std::optional<std::string>, std::shared_ptr<Surface>, bool>(
//       [](auto identifier, auto surface, bool hasClients) { ... })
template<typename... T, typename F>
RemoteProxy::ReplyHandler replyHandler(F&& handler)
{
    return [handler = std::forward<F>(handler)](Values values) mutable {
        if (auto typed = unpack<T...>(std::move(values)))
            std::apply(handler, std::move(*typed));
    };
}

} // namespace kestrow::ipc
