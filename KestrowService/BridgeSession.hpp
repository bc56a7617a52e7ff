#pragma once

// The service's side of one client connection: the frame servers it publishes for the client
// (outputs) and the frame servers it subscribes to for the client (inputs).
//
// Rings: outputRing and inputRing hand the client the ring of an output or of a subscription, so
// frames then go from client to receivers, or from publisher to client, without this process.
// The session still decides who takes part: only its checked client gets them, and an output's
// or an input's ring stops serving once the session stops it (the server withdraws and counts
// no receivers; a subscription that stops is no receiver the server waits for).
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
// never refers to its connection; it is only given a way to hear when the connection's replies so
// far have been written (RepliesWritten), which holds the connection weakly.
//
// Source lists: a list may take a whole message, and a connection has room for one such message on
// its way with routine replies behind it (platform/ipc/Limits.hpp). So a session has one list at a
// time on its way to its client: a list request that comes while the last list is not yet written
// waits (its Reply held, so it keeps its place in the connection's bound on unanswered requests,
// which bounds the wait) and then gets the list as it is at that time. The client's other requests
// are answered meanwhile. A client that asks again only once answered, as the kit does, finds the
// last list written by then.
//
// Everything that arrives is untrusted: names are bounded (maxServerNameBytes), sizes checked
// (BridgeProtocol::validDimensions), and inputs and outputs capped per session (maxInputs,
// maxOutputs). Input keys are only stored for UUIDs that the directory lists. What other programs'
// frame servers offer is checked too: an input's surface is forwarded only when it meets the
// protocol's rule (BridgeProtocol::isValidInputSurface), a ring only when it is one (three
// or four surfaces that each meet that rule), and a source list that would not fit in
// one message is answered as one that could not be encoded (empty data).

#include "KestrowService/BridgeSurfaceClient.hpp"
#include "KestrowService/BridgeSurfaceServer.hpp"
#include "kit/BridgeServiceProtocol.hpp"
#include "platform/framesharing/Directory.hpp"
#include "platform/dispatch/Queue.hpp"

#include <deque>
#include <functional>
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

    // Asks the connection to run the work once every reply sent so far has been written.
    using RepliesWritten = std::function<void(dispatch::Work)>;

    // Without repliesWritten (a session on no connection), lists never wait for each other.
    // directory: the reader through which the session reads the directory of frame servers, on
    // the main queue; the service gives every session the same one, so that the live entries are
    // kept open once (a list of a few hundred servers then costs a read of the folder and one
    // flock each, not an open, a read and a parse each, for every request). Without one, the
    // session has a reader of its own.
    explicit BridgeSession(std::shared_ptr<BridgeUpdateLauncher> updateLauncher, RepliesWritten repliesWritten = {},
        std::shared_ptr<framesharing::DirectoryReader> directory = nullptr);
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
    void outputRing(std::string identifier, RingReply reply) override;
    void inputRing(std::string uuid, RingReply reply) override;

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
    void answerSources(SourcesReply reply);
    void listWritten();
    ipc::Data sourcesBody() const;
    std::shared_ptr<Surface> inputSurfaceBody(const std::string& uuid);
    // The session's subscription to that source, made if there is none and the limit allows;
    // null on refusal (said why, with what, in a debug line).
    BridgeSurfaceClient* subscribe(const std::string& uuid, std::string_view what);
    void openOutputBody(const std::string& name, int64_t width, int64_t height, OpenOutputReply& reply);

    const std::shared_ptr<BridgeUpdateLauncher> m_updateLauncher;
    const RepliesWritten m_repliesWritten;
    const std::shared_ptr<framesharing::DirectoryReader> m_directory;
    bool m_listOnItsWay = false;
    std::deque<SourcesReply> m_waitingSources; // oldest first
    std::map<std::string, std::shared_ptr<BridgeSurfaceClient>> m_inputs;
    std::map<std::string, std::shared_ptr<BridgeSurfaceServer>> m_outputs;
    bool m_stopped = false;
};

} // namespace kestrow
