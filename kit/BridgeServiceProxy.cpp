#include "kit/BridgeServiceProxy.hpp"

namespace kestrow {

using ipc::pack;
using ipc::replyHandler;
using OptionalString = std::optional<std::string>;

void BridgeServiceProxy::sources(SourcesReply reply)
{
    m_proxy->send(sourcesSelector, pack(), replyHandler<ipc::Data>(std::move(reply)));
}

void BridgeServiceProxy::inputSurface(std::string uuid, SurfaceReply reply)
{
    m_proxy->send(inputSurfaceSelector, pack(std::move(uuid)), replyHandler<std::shared_ptr<Surface>>(std::move(reply)));
}

void BridgeServiceProxy::stopInput(std::string uuid)
{
    m_proxy->send(stopInputSelector, pack(std::move(uuid)));
}

void BridgeServiceProxy::openOutput(std::string name, int64_t width, int64_t height, OpenOutputReply reply)
{
    m_proxy->send(openOutputSelector, pack(std::move(name), width, height),
        replyHandler<OptionalString, std::shared_ptr<Surface>, bool>(std::move(reply)));
}

void BridgeServiceProxy::publishOutput(std::string identifier, HasClientsReply reply)
{
    m_proxy->send(publishOutputSelector, pack(std::move(identifier)), replyHandler<bool>(std::move(reply)));
}

void BridgeServiceProxy::outputHasClients(std::string identifier, HasClientsReply reply)
{
    m_proxy->send(outputHasClientsSelector, pack(std::move(identifier)), replyHandler<bool>(std::move(reply)));
}

void BridgeServiceProxy::closeOutput(std::string identifier)
{
    m_proxy->send(closeOutputSelector, pack(std::move(identifier)));
}

void BridgeServiceProxy::requireBridgeBuild(int64_t build, AcknowledgeReply reply)
{
    m_proxy->send(requireBridgeBuildSelector, pack(build), replyHandler<>(std::move(reply)));
}

} // namespace kestrow
