#pragma once

// The service end of the protocol on a connection: decodes each incoming message by the exported
// interface and calls the matching operation of a BridgeServiceProtocol through its row of
// bridgeServiceMethods, turning its typed reply back into the connection's Reply.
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
//
// attach() is the whole wiring of an accepted connection, for the service and its stand-ins alike.

#include "kit/BridgeServiceProtocol.hpp"
#include "platform/ipc/MethodTable.hpp"
#include "platform/ipc/ExportedObject.hpp"
#include "platform/ipc/Interface.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace kestrow::ipc {
class Connection;
}

namespace kestrow {

class BridgeServiceExport final : public ipc::ExportedObject {
public:
    BridgeServiceExport(std::shared_ptr<BridgeServiceProtocol> protocol, const ipc::Interface& interface,
        std::function<void()> malformedMessageHandler);

    // Serves protocol on a connection a listener handed over, and resumes it: the protocol's
    // interface as the exported one, an export of protocol that ends the connection on a malformed
    // message, invalidationHandler, and an interruption handler that ends the connection (so the
    // invalidation handler runs then too). Anything else (a code-signing requirement, work that
    // must be queued before the connection's first handler can be) goes before this call. The
    // handlers hold the connection weakly.
    static void attach(const std::shared_ptr<ipc::Connection>& connection, std::shared_ptr<BridgeServiceProtocol> protocol,
        std::function<void()> invalidationHandler);

    void invoke(size_t methodIndex, ipc::Values arguments, ipc::Reply reply) override;

private:
    const std::shared_ptr<BridgeServiceProtocol> m_protocol;
    std::vector<ipc::Deliver<BridgeServiceProtocol>> m_delivers; // by method index; null: unknown
    const std::function<void()> m_malformedMessageHandler;
};

} // namespace kestrow
