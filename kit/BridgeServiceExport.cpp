#include "kit/BridgeServiceExport.hpp"

#include "kit/BridgeProtocol.hpp"
#include "platform/ipc/Connection.hpp"

#include <array>

namespace kestrow {

namespace {

using Protocol = BridgeServiceProtocol;

} // namespace

BridgeServiceExport::BridgeServiceExport(std::shared_ptr<BridgeServiceProtocol> protocol, const ipc::Interface& interface,
    std::function<void()> malformedMessageHandler)
    : m_protocol(std::move(protocol))
    , m_messages(interface.methods().size(), Message::unknown)
    , m_malformedMessageHandler(std::move(malformedMessageHandler))
{
    static constexpr std::array<std::pair<std::string_view, Message>, 8> selectors { {
        { Protocol::sourcesSelector, Message::sources },
        { Protocol::inputSurfaceSelector, Message::inputSurface },
        { Protocol::stopInputSelector, Message::stopInput },
        { Protocol::openOutputSelector, Message::openOutput },
        { Protocol::publishOutputSelector, Message::publishOutput },
        { Protocol::outputHasClientsSelector, Message::outputHasClients },
        { Protocol::closeOutputSelector, Message::closeOutput },
        { Protocol::requireBridgeBuildSelector, Message::requireBridgeBuild },
    } };
    for (auto [selector, message] : selectors) {
        if (auto index = interface.methodIndex(selector))
            m_messages[*index] = message;
    }
}

void BridgeServiceExport::attach(const std::shared_ptr<ipc::Connection>& connection,
    std::shared_ptr<BridgeServiceProtocol> protocol, std::function<void()> invalidationHandler)
{
    auto interface = BridgeProtocol::interface();
    connection->setExportedInterface(interface);
    std::weak_ptr<ipc::Connection> weakConnection = connection;
    auto endConnection = [weakConnection] {
        if (auto connection = weakConnection.lock())
            connection->invalidate();
    };
    connection->setExportedObject(std::make_shared<BridgeServiceExport>(std::move(protocol), interface, endConnection));
    connection->setInvalidationHandler(std::move(invalidationHandler));
    connection->setInterruptionHandler(endConnection);
    connection->resume();
}

void BridgeServiceExport::invoke(size_t methodIndex, ipc::Values arguments, ipc::Reply reply)
{
    Message message = methodIndex < m_messages.size() ? m_messages[methodIndex] : Message::unknown;
    if (!deliver(message, std::move(arguments), std::move(reply)) && m_malformedMessageHandler)
        m_malformedMessageHandler();
}

bool BridgeServiceExport::deliver(Message message, ipc::Values arguments, ipc::Reply reply)
{
    using OptionalString = std::optional<std::string>;
    // The one string argument of five of the messages; absent is nonsense for each of them.
    auto key = [&]() -> OptionalString {
        auto values = ipc::unpack<OptionalString>(std::move(arguments));
        return values ? std::get<0>(std::move(*values)) : std::nullopt;
    };

    switch (message) {
    case Message::unknown:
        return false;
    case Message::sources:
        if (!ipc::unpack<>(std::move(arguments)))
            return false;
        m_protocol->sources([reply = std::move(reply)](ipc::Data data) mutable { reply.send(std::move(data)); });
        return true;
    case Message::inputSurface: {
        auto uuid = key();
        if (!uuid)
            return false;
        m_protocol->inputSurface(std::move(*uuid),
            [reply = std::move(reply)](std::shared_ptr<Surface> surface) mutable { reply.send(std::move(surface)); });
        return true;
    }
    case Message::stopInput: {
        auto uuid = key();
        if (!uuid)
            return false;
        m_protocol->stopInput(std::move(*uuid));
        return true;
    }
    case Message::openOutput: {
        auto values = ipc::unpack<OptionalString, int64_t, int64_t>(std::move(arguments));
        if (!values || !std::get<0>(*values))
            return false;
        auto& [name, width, height] = *values;
        m_protocol->openOutput(std::move(*name), width, height,
            [reply = std::move(reply)](OptionalString identifier, std::shared_ptr<Surface> surface, bool hasClients) mutable {
                reply.send(std::move(identifier), std::move(surface), hasClients);
            });
        return true;
    }
    case Message::publishOutput:
    case Message::outputHasClients: {
        auto identifier = key();
        if (!identifier)
            return false;
        auto answer = [reply = std::move(reply)](bool hasClients) mutable { reply.send(hasClients); };
        if (message == Message::publishOutput)
            m_protocol->publishOutput(std::move(*identifier), std::move(answer));
        else
            m_protocol->outputHasClients(std::move(*identifier), std::move(answer));
        return true;
    }
    case Message::closeOutput: {
        auto identifier = key();
        if (!identifier)
            return false;
        m_protocol->closeOutput(std::move(*identifier));
        return true;
    }
    case Message::requireBridgeBuild: {
        auto values = ipc::unpack<int64_t>(std::move(arguments));
        if (!values)
            return false;
        m_protocol->requireBridgeBuild(std::get<0>(*values), [reply = std::move(reply)]() mutable { reply.send(); });
        return true;
    }
    }
    return false;
}

} // namespace kestrow
