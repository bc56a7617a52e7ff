#pragma once

// The service's side of one client connection: the frame servers it publishes for the client
// (outputs) and the frame servers it subscribes to for the client (inputs).
//
// Threads: the protocol operations are called on the connection's queue (BridgeServiceExport);
// each hands its body to the main queue at once and returns. Every body, stop() and the
// destructor's release of the servers and clients run on the main queue, so the dictionaries and
// `stopped` need no lock, and the bodies of all sessions run one at a time in arrival order. Each
// body calls its reply exactly once, at its end, with the neutral values on every refusal.
//
// Ownership: the connection holds the session (through its exported object), and the
// ListenerDelegate's connection-closed step holds it until it has called stop(). Queued bodies
// hold it weakly; a body whose session is gone answers as a stopped session does. The session
// never refers to its connection.
//
// Everything that arrives is untrusted: names are bounded (maxServerNameBytes), sizes checked
// (BridgeProtocol::validDimensions), and inputs and outputs capped per session (maxInputs,
// maxOutputs). Input keys are only stored for UUIDs that the directory lists. What other programs'
// frame servers offer is checked too: an input's surface is forwarded only when it meets the
// protocol's rule (BridgeProtocol::isValidInputSurface), and a source list that would not fit in
// one message is answered as one that could not be encoded (empty data).

#include "KestrowService/BridgeSurfaceClient.hpp"
#include "KestrowService/BridgeSurfaceServer.hpp"
#include "kit/BridgeServiceProtocol.hpp"

#include <map>
#include <memory>
#include <string>

namespace kestrow {

class BridgeUpdateLauncher;

class BridgeSession final : public BridgeServiceProtocol, public std::enable_shared_from_this<BridgeSession> {
public:
    static constexpr size_t maxOutputs = 4;
    static constexpr size_t maxInputs = 16;
    static constexpr size_t maxServerNameBytes = 256;

    explicit BridgeSession(std::shared_ptr<BridgeUpdateLauncher> updateLauncher);
    ~BridgeSession() override;
    BridgeSession(const BridgeSession&) = delete;
    BridgeSession& operator=(const BridgeSession&) = delete;

    void sources(SourcesReply reply) override;
    void inputSurface(std::string uuid, SurfaceReply reply) override;
    void stopInput(std::string uuid) override;
    void openOutput(std::string name, int64_t width, int64_t height, OpenOutputReply reply) override;
    void publishOutput(std::string identifier, HasClientsReply reply) override;
    void outputHasClients(std::string identifier, HasClientsReply reply) override;
    void closeOutput(std::string identifier) override;
    void requireBridgeBuild(int64_t build, AcknowledgeReply reply) override;

    // Main queue only. Stops every input and output and refuses everything from then on.
    void stop();

private:
    // Runs body(session) on the main queue; session is null if this session is gone by then. The
    // body is kept as it is inside the queued work, not boxed once more; it must fit there unless
    // boxing is allowed (a request made once per output, not per frame).
    enum class Boxing { never, allowed };
    template<Boxing boxing = Boxing::never, typename Body>
    void onMainQueue(Body body);

    // Main queue only.
    ipc::Data sourcesBody() const;
    std::shared_ptr<Surface> inputSurfaceBody(const std::string& uuid);
    void openOutputBody(const std::string& name, int64_t width, int64_t height, OpenOutputReply& reply);

    const std::shared_ptr<BridgeUpdateLauncher> m_updateLauncher;
    std::map<std::string, std::shared_ptr<BridgeSurfaceClient>> m_inputs;
    std::map<std::string, std::shared_ptr<BridgeSurfaceServer>> m_outputs;
    bool m_stopped = false;
};

} // namespace kestrow
