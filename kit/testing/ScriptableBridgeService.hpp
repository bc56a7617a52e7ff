#pragma once

// A stand-in for KestrowService in the kit's tests: it listens on the service name over the real
// connection layer, records every message it receives, and answers each one as the test scripts
// it. By default it answers like a service with nothing to offer (neutral replies).
//
// A script is a function per message, called on the receiving connection's queue with the
// message's arguments and its reply. It may answer at once, keep the reply to answer later (a
// delay) or never (a stalled service), or drop it (the client then sees the connection's error
// path). dropConnections() ends every connection, as a crash of the service would.
//
// Thread-safe: scripts may be set and records read from any thread while connections run.

#include "kit/BridgeServiceProtocol.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrow::testing {

class ScriptableBridgeService {
    struct ConstructionKey { };

public:
    struct Message {
        size_t connection;        // 1 for the first connection accepted, and so on
        std::string selector;     // BridgeServiceProtocol's selector
        std::vector<std::string> arguments; // as text: strings as they are, numbers in decimal
    };

    using SourcesScript = std::function<void(BridgeServiceProtocol::SourcesReply&)>;
    using InputSurfaceScript = std::function<void(const std::string& uuid, BridgeServiceProtocol::SurfaceReply&)>;
    using OpenOutputScript = std::function<void(const std::string& name, int64_t width, int64_t height,
        BridgeServiceProtocol::OpenOutputReply&)>;
    using HasClientsScript = std::function<void(const std::string& identifier, BridgeServiceProtocol::HasClientsReply&)>;
    using RequireBuildScript = std::function<void(int64_t build, BridgeServiceProtocol::AcknowledgeReply&)>;
    // outputRing (by identifier) and inputRing (by UUID); unscripted, both answer absent.
    using RingScript = std::function<void(const std::string& key, BridgeServiceProtocol::RingReply&)>;

    // Listens on the service name under the current XDG_RUNTIME_DIR. clientRequirement, when not
    // empty, is required of every client.
    static std::unique_ptr<ScriptableBridgeService> create(const std::string& serviceName,
        const std::string& clientRequirement = {});
    ~ScriptableBridgeService();

    // A script receives the reply by reference: move it out to keep it, leave it to have it
    // dropped after the script returns, or call it.
    void onSources(SourcesScript script);
    void onInputSurface(InputSurfaceScript script);
    void onOpenOutput(OpenOutputScript script);
    void onPublishOutput(HasClientsScript script);
    void onOutputHasClients(HasClientsScript script);
    void onRequireBridgeBuild(RequireBuildScript script);
    void onOutputRing(RingScript script);
    void onInputRing(RingScript script);

    std::vector<Message> messages() const;
    std::vector<Message> messages(std::string_view selector) const;
    size_t connectionsAccepted() const;
    size_t connectionsOpen() const;

    // Waits until the predicate over the records holds; false after the timeout.
    bool waitUntil(const std::function<bool(const ScriptableBridgeService&)>& predicate,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForMessages(std::string_view selector, size_t count,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Ends every open connection.
    void dropConnections();
    // Stops listening; open connections stay until dropConnections().
    void stopListening();

    struct State; // internal
    ScriptableBridgeService(ConstructionKey, std::shared_ptr<State> state);

private:
    // Shared with the connections' sessions, which may outlive this object by a moment while
    // their connections end.
    std::shared_ptr<State> m_state;
};

} // namespace kestrow::testing
