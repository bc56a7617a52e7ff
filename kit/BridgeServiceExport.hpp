#pragma once

// The service end of the protocol on a connection: decodes each incoming message by the exported
// interface and calls the matching operation of a BridgeServiceProtocol, turning its typed reply
// back into the connection's Reply.
//
// Ownership: the connection holds the export (setExportedObject) until it ends, and the export
// holds its protocol object, so the connection keeps the session alive exactly as long as it can
// deliver to it. invoke() runs on the connection's queue; the protocol object decides where its
// work and its replies run. Each Reply is moved into the typed reply, so the connection's bound
// on unanswered requests covers work handed on to another queue.
//
// The connection has already checked the value types against the interface. What the types allow
// but the protocol does not (a string argument that is absent, a method the protocol does not
// know) is nonsense from the peer: the message is not delivered, its Reply is dropped (the peer
// sees its error handler) and the malformed-message handler runs, which should end the
// connection.

#include "kit/BridgeServiceProtocol.hpp"
#include "platform/ipc/ExportedObject.hpp"
#include "platform/ipc/Interface.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace kestrow {

class BridgeServiceExport final : public ipc::ExportedObject {
public:
    BridgeServiceExport(std::shared_ptr<BridgeServiceProtocol> protocol, const ipc::Interface& interface,
        std::function<void()> malformedMessageHandler);

    void invoke(size_t methodIndex, ipc::Values arguments, ipc::Reply reply) override;

private:
    enum class Message {
        unknown,
        sources,
        inputSurface,
        stopInput,
        openOutput,
        publishOutput,
        outputHasClients,
        closeOutput,
        requireBridgeBuild,
    };

    // Delivers the message; false when the arguments are nonsense.
    bool deliver(Message message, ipc::Values arguments, ipc::Reply reply);

    const std::shared_ptr<BridgeServiceProtocol> m_protocol;
    std::vector<Message> m_messages; // by method index
    const std::function<void()> m_malformedMessageHandler;
};

} // namespace kestrow
