#pragma once

// The client end of the protocol: sends the eight messages through a connection's RemoteProxy,
// encoded by the connection's remote object interface under their selectors, and unpacks each
// answer into the typed reply.
//
// A reply runs at most once, on the connection's queue. When no answer comes (the link broke, the
// service dropped it, or the answer does not fit the interface) the reply never runs and the
// RemoteProxy's error handler runs instead. Holds its RemoteProxy, which refers to the connection
// weakly; usable from any thread.

#include "kit/BridgeServiceProtocol.hpp"
#include "platform/ipc/RemoteProxy.hpp"

#include <memory>

namespace kestrow {

class BridgeServiceProxy final : public BridgeServiceProtocol {
public:
    explicit BridgeServiceProxy(std::shared_ptr<ipc::RemoteProxy> proxy) : m_proxy(std::move(proxy)) {}

    void sources(SourcesReply reply) override;
    void inputSurface(std::string uuid, SurfaceReply reply) override;
    void stopInput(std::string uuid) override;
    void openOutput(std::string name, int64_t width, int64_t height, OpenOutputReply reply) override;
    void publishOutput(std::string identifier, HasClientsReply reply) override;
    void outputHasClients(std::string identifier, HasClientsReply reply) override;
    void closeOutput(std::string identifier) override;
    void requireBridgeBuild(int64_t build, AcknowledgeReply reply) override;

private:
    const std::shared_ptr<ipc::RemoteProxy> m_proxy;
};

} // namespace kestrow
