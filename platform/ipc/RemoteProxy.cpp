/*
 * Passes messages on to a connection it does not keep alive: each send locks the weak pointer, and
 * the lock holds the connection until sendRequest returns.
 */
#include "platform/ipc/RemoteProxy.hpp"

#include "platform/ipc/Connection.hpp"

namespace kestrow::ipc {

// The handler is moved once into shared storage, so a send passes a pointer and not a copy of its
// captures.
RemoteProxy::RemoteProxy(std::weak_ptr<Connection> connection, ErrorHandler errorHandler)
    : m_connection(std::move(connection))
    , m_errorHandler(std::make_shared<const ErrorHandler>(std::move(errorHandler)))
{
}

void RemoteProxy::send(size_t methodIndex, Values arguments, ReplyHandler replyHandler, Unencodable unencodable)
{
    if (auto connection = m_connection.lock())
        connection->sendRequest(methodIndex, std::move(arguments), std::move(replyHandler), m_errorHandler, unencodable, {});
}

void RemoteProxy::send(std::string_view selector, Values arguments, ReplyHandler replyHandler)
{
    auto connection = m_connection.lock();
    if (!connection)
        return;
    // An unknown selector takes an index no method has; the encoder then refuses it.
    auto index = connection->remoteMethodIndex(selector, {});
    // With reportError, a misspelt selector reaches the error handler instead of yielding an empty
    // reply.
    connection->sendRequest(index.value_or(SIZE_MAX), std::move(arguments), std::move(replyHandler), m_errorHandler,
        Unencodable::reportError, {});
}

} // namespace kestrow::ipc
