#pragma once

// The client end of the protocol: sends the eight messages through a connection's RemoteProxy by
// their index in bridgeServiceMethods (which is also the connection's remote object interface,
// BridgeProtocol::interface()), and unpacks each answer into the typed reply.
//
// A reply runs at most once, on the connection's queue. When no answer comes (the link broke, the
// service dropped it, or the answer does not fit the interface) the reply never runs and the
// error handler runs instead.
//
// A message whose arguments cannot travel at all (a string that is not UTF-8, or one too long for
// a message) must not cost the client its whole connection, as an encoding failure reported to
// the error handler would. The connection refuses it alone instead: its reply runs with the
// protocol's refusal (no surface; (none, none, false); false), asynchronously on the connection's
// queue as a service's answer would, and a one-way message is not sent. The caller may therefore
// send while holding a lock that its reply takes.
//
// Holds its RemoteProxy, which refers to the connection weakly; usable from any thread.

#include "kit/BridgeServiceProtocol.hpp"
#include "platform/ipc/MethodTable.hpp"
#include "platform/ipc/RemoteProxy.hpp"

#include <memory>

namespace kestrow {

namespace ipc {
class Connection;
}

class BridgeServiceProxy final : public BridgeServiceProtocol {
public:
    BridgeServiceProxy(const std::shared_ptr<ipc::Connection>& connection, ipc::RemoteProxy::ErrorHandler errorHandler);

    void sources(SourcesReply reply) override;
    void inputSurface(std::string uuid, SurfaceReply reply) override;
    void stopInput(std::string uuid) override;
    void openOutput(std::string name, int64_t width, int64_t height, OpenOutputReply reply) override;
    void publishOutput(std::string identifier, HasClientsReply reply) override;
    void outputHasClients(std::string identifier, HasClientsReply reply) override;
    void closeOutput(std::string identifier) override;
    void requireBridgeBuild(int64_t build, AcknowledgeReply reply) override;
    void outputRing(std::string identifier, RingReply reply) override;
    void inputRing(std::string uuid, RingReply reply) override;

private:
    ipc::MethodSender<bridgeServiceMethods> m_sender;
};

} // namespace kestrow
