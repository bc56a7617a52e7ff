/*
 * Sends each typed operation of the protocol as one message through a single shared sender. A
 * selector is resolved to its row in bridgeServiceMethods while compiling, and that row's position
 * is the method index on the wire: openOutput, fourth in the table, goes out as 3. Arguments and
 * reply functions are moved into the sender, so nothing about a request is kept here.
 */
#include "kit/BridgeServiceProxy.hpp"

#include "platform/ipc/Connection.hpp"

namespace kestrow {

namespace {

// The row of a selector, found at compile time.
template<const std::string_view& selector>
constexpr size_t row = ipc::indexOf(bridgeServiceMethods, selector);

} // namespace

// The connection must not be null, as it is dereferenced at once. One error handler serves every
// message sent through this object.
BridgeServiceProxy::BridgeServiceProxy(const std::shared_ptr<ipc::Connection>& connection,
    ipc::RemoteProxy::ErrorHandler errorHandler)
    : m_sender(connection->remoteObjectProxyWithErrorHandler(std::move(errorHandler)))
{
}

void BridgeServiceProxy::sources(SourcesReply reply)
{
    m_sender.send<row<sourcesSelector>>(std::move(reply));
}

void BridgeServiceProxy::inputSurface(std::string uuid, SurfaceReply reply)
{
    m_sender.send<row<inputSurfaceSelector>>(std::move(uuid), std::move(reply));
}

void BridgeServiceProxy::stopInput(std::string uuid)
{
    m_sender.send<row<stopInputSelector>>(std::move(uuid));
}

void BridgeServiceProxy::openOutput(std::string name, int64_t width, int64_t height, OpenOutputReply reply)
{
    m_sender.send<row<openOutputSelector>>(std::move(name), width, height, std::move(reply));
}

void BridgeServiceProxy::publishOutput(std::string identifier, HasClientsReply reply)
{
    // Same argument and reply types as outputHasClients, so the selector alone tells the two
    // messages apart.
    m_sender.send<row<publishOutputSelector>>(std::move(identifier), std::move(reply));
}

void BridgeServiceProxy::outputHasClients(std::string identifier, HasClientsReply reply)
{
    m_sender.send<row<outputHasClientsSelector>>(std::move(identifier), std::move(reply));
}

void BridgeServiceProxy::closeOutput(std::string identifier)
{
    // No reply travels back, so the caller gets no confirmation.
    m_sender.send<row<closeOutputSelector>>(std::move(identifier));
}

void BridgeServiceProxy::requireBridgeBuild(int64_t build, AcknowledgeReply reply)
{
    m_sender.send<row<requireBridgeBuildSelector>>(build, std::move(reply));
}

void BridgeServiceProxy::outputRing(std::string identifier, RingReply reply)
{
    m_sender.send<row<outputRingSelector>>(std::move(identifier), std::move(reply));
}

void BridgeServiceProxy::inputRing(std::string uuid, RingReply reply)
{
    m_sender.send<row<inputRingSelector>>(std::move(uuid), std::move(reply));
}

} // namespace kestrow
