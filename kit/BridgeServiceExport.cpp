/*
 * Turns incoming messages into calls on a protocol object. attach() wires a connection and then
 * resumes it; from then on invoke() picks the function for each method index and hands it the
 * arguments and the reply. A message that cannot be delivered ends the connection through the
 * handler attach() supplied.
 */
#include "kit/BridgeServiceExport.hpp"

#include "kit/BridgeProtocol.hpp"
#include "platform/ipc/Connection.hpp"

namespace kestrow {

BridgeServiceExport::BridgeServiceExport(std::shared_ptr<BridgeServiceProtocol> protocol, const ipc::Interface& interface,
    std::function<void()> malformedMessageHandler)
    : m_protocol(std::move(protocol))
    , m_delivers(ipc::dispatchFor<bridgeServiceMethods>(interface))
    , m_malformedMessageHandler(std::move(malformedMessageHandler))
{
}

void BridgeServiceExport::attach(const std::shared_ptr<ipc::Connection>& connection,
    std::shared_ptr<BridgeServiceProtocol> protocol, std::function<void()> invalidationHandler)
{
    auto interface = BridgeProtocol::interface();
    connection->setExportedInterface(interface);
    std::weak_ptr<ipc::Connection> weakConnection = connection;
    // The connection will own this closure through the export and the interruption handler, so a
    // strong pointer here would form a cycle.
    auto endConnection = [weakConnection] {
        if (auto connection = weakConnection.lock())
            connection->invalidate();
    };
    connection->setExportedObject(std::make_shared<BridgeServiceExport>(std::move(protocol), interface, endConnection));
    connection->setInvalidationHandler(std::move(invalidationHandler));
    connection->setInterruptionHandler(endConnection);
    // Resumed last, so that no message or interruption arrives before its handler is in place.
    connection->resume();
}

void BridgeServiceExport::invoke(size_t methodIndex, ipc::Values arguments, ipc::Reply reply)
{
    auto deliver = methodIndex < m_delivers.size() ? m_delivers[methodIndex] : nullptr;
    if ((!deliver || !deliver(*m_protocol, std::move(arguments), std::move(reply))) && m_malformedMessageHandler)
        m_malformedMessageHandler();
}

} // namespace kestrow
