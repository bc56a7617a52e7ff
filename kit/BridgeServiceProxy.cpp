#include "kit/BridgeServiceProxy.hpp"

#include "platform/dispatch/Queue.hpp"
#include "platform/ipc/Connection.hpp"
#include "platform/ipc/MessageCodec.hpp"

namespace kestrow {

using ipc::pack;
using ipc::replyHandler;
using OptionalString = std::optional<std::string>;

BridgeServiceProxy::BridgeServiceProxy(const std::shared_ptr<ipc::Connection>& connection,
    ipc::RemoteProxy::ErrorHandler errorHandler)
    : m_proxy(connection->remoteObjectProxyWithErrorHandler(std::move(errorHandler)))
    , m_queue(connection->queue())
{
}

void BridgeServiceProxy::refuse(std::move_only_function<void()> answer)
{
    if (auto queue = m_queue.lock())
        queue->async(std::move(answer));
}

void BridgeServiceProxy::sources(SourcesReply reply)
{
    m_proxy->send(sourcesSelector, pack(), replyHandler<ipc::Data>(std::move(reply)));
}

void BridgeServiceProxy::inputSurface(std::string uuid, SurfaceReply reply)
{
    auto arguments = pack(std::move(uuid));
    if (!ipc::fitsInMessage(arguments))
        return refuse([reply = std::move(reply)]() mutable { reply(nullptr); });
    m_proxy->send(inputSurfaceSelector, std::move(arguments), replyHandler<std::shared_ptr<Surface>>(std::move(reply)));
}

void BridgeServiceProxy::stopInput(std::string uuid)
{
    auto arguments = pack(std::move(uuid));
    if (ipc::fitsInMessage(arguments))
        m_proxy->send(stopInputSelector, std::move(arguments));
}

void BridgeServiceProxy::openOutput(std::string name, int64_t width, int64_t height, OpenOutputReply reply)
{
    auto arguments = pack(std::move(name), width, height);
    if (!ipc::fitsInMessage(arguments))
        return refuse([reply = std::move(reply)]() mutable { reply(std::nullopt, nullptr, false); });
    m_proxy->send(openOutputSelector, std::move(arguments),
        replyHandler<OptionalString, std::shared_ptr<Surface>, bool>(std::move(reply)));
}

void BridgeServiceProxy::publishOutput(std::string identifier, HasClientsReply reply)
{
    auto arguments = pack(std::move(identifier));
    if (!ipc::fitsInMessage(arguments))
        return refuse([reply = std::move(reply)]() mutable { reply(false); });
    m_proxy->send(publishOutputSelector, std::move(arguments), replyHandler<bool>(std::move(reply)));
}

void BridgeServiceProxy::outputHasClients(std::string identifier, HasClientsReply reply)
{
    auto arguments = pack(std::move(identifier));
    if (!ipc::fitsInMessage(arguments))
        return refuse([reply = std::move(reply)]() mutable { reply(false); });
    m_proxy->send(outputHasClientsSelector, std::move(arguments), replyHandler<bool>(std::move(reply)));
}

void BridgeServiceProxy::closeOutput(std::string identifier)
{
    auto arguments = pack(std::move(identifier));
    if (ipc::fitsInMessage(arguments))
        m_proxy->send(closeOutputSelector, std::move(arguments));
}

void BridgeServiceProxy::requireBridgeBuild(int64_t build, AcknowledgeReply reply)
{
    m_proxy->send(requireBridgeBuildSelector, pack(build), replyHandler<>(std::move(reply)));
}

} // namespace kestrow
