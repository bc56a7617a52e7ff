#pragma once

#include "platform/system/Export.hpp"

// The messages between a client and the service, with typed arguments and replies: the eight of
// the first protocol, and two that hand a client an output's or an input's ring of frames, so
// that frames then pass between the client and the other side without the service.
//
// The service implements it (BridgeSession) and the kit sends it (BridgeServiceProxy). The table
// bridgeServiceMethods below is the one declaration of the wire protocol: each row names an
// operation, its selector and where surfaces may travel; the argument and reply types are the
// operation's own (platform/ipc/MethodTable.hpp). BridgeProtocol::interface(), the proxy's sending and the
// service's dispatch (BridgeServiceExport) all derive from it. Adding a message is one operation
// here, its row, and its implementation in the session. Every message is asynchronous: a reply is a function that
// the implementation calls at most once, from whichever thread it likes (the service: its main
// queue; the proxy: the connection's queue). A refusal is answered with the neutral values (an
// empty buffer, no surface, (none, none, false) or false), never with an error.

#include "platform/ipc/MethodRow.hpp"
#include "platform/ipc/Value.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace kestrow {

class KESTROW_EXPORT BridgeServiceProtocol {
public:
    // The selectors, in the protocol's order.
    static constexpr std::string_view sourcesSelector = "sources:";
    static constexpr std::string_view inputSurfaceSelector = "inputSurface:reply:";
    static constexpr std::string_view stopInputSelector = "stopInput:";
    static constexpr std::string_view openOutputSelector = "openOutput:width:height:reply:";
    static constexpr std::string_view publishOutputSelector = "publishOutput:reply:";
    static constexpr std::string_view outputHasClientsSelector = "outputHasClients:reply:";
    static constexpr std::string_view closeOutputSelector = "closeOutput:";
    static constexpr std::string_view requireBridgeBuildSelector = "requireBridgeBuild:reply:";
    static constexpr std::string_view outputRingSelector = "outputRing:reply:";
    static constexpr std::string_view inputRingSelector = "inputRing:reply:";

    // The JSON source list (BridgeSourceList), or zero bytes when none is available.
    using SourcesReply = ipc::ReplyFunction<void(ipc::Data)>;
    using SurfaceReply = ipc::ReplyFunction<void(std::shared_ptr<Surface>)>;
    // (output identifier, its surface, whether the server already has receivers).
    using OpenOutputReply = ipc::ReplyFunction<void(std::optional<std::string>, std::shared_ptr<Surface>, bool)>;
    using HasClientsReply = ipc::ReplyFunction<void(bool)>;
    using AcknowledgeReply = ipc::ReplyFunction<void()>;
    // A ring of frames: (control block, wake eventfd, its surfaces: three, or four with the last
    // present), all absent on refusal. For an output the descriptors are read-write; for an input
    // they are the service's subscription's own, read-only, so the client's holds are that
    // subscription's.
    using RingReply = ipc::ReplyFunction<void(ipc::Descriptor, ipc::Descriptor, std::shared_ptr<Surface>,
        std::shared_ptr<Surface>, std::shared_ptr<Surface>, std::shared_ptr<Surface>)>;

    virtual ~BridgeServiceProtocol() = default;

    virtual void sources(SourcesReply reply) = 0;
    virtual void inputSurface(std::string uuid, SurfaceReply reply) = 0;
    virtual void stopInput(std::string uuid) = 0;
    virtual void openOutput(std::string name, int64_t width, int64_t height, OpenOutputReply reply) = 0;
    virtual void publishOutput(std::string identifier, HasClientsReply reply) = 0;
    virtual void outputHasClients(std::string identifier, HasClientsReply reply) = 0;
    virtual void closeOutput(std::string identifier) = 0;
    virtual void requireBridgeBuild(int64_t build, AcknowledgeReply reply) = 0;
    // The ring of an output of this connection, to publish into directly.
    virtual void outputRing(std::string identifier, RingReply reply) = 0;
    // The ring of the source with that UUID, subscribing on the first request as inputSurface
    // does; absent until the subscription has its ring.
    virtual void inputRing(std::string uuid, RingReply reply) = 0;
};

// The messages in the protocol's order (the method index on the wire is the position here).
inline constexpr std::tuple bridgeServiceMethods {
    ipc::MethodRow { BridgeServiceProtocol::sourcesSelector, &BridgeServiceProtocol::sources },
    ipc::MethodRow { BridgeServiceProtocol::inputSurfaceSelector, &BridgeServiceProtocol::inputSurface, 0, ipc::surfaceAt(0) },
    ipc::MethodRow { BridgeServiceProtocol::stopInputSelector, &BridgeServiceProtocol::stopInput },
    ipc::MethodRow { BridgeServiceProtocol::openOutputSelector, &BridgeServiceProtocol::openOutput, 0, ipc::surfaceAt(1) },
    ipc::MethodRow { BridgeServiceProtocol::publishOutputSelector, &BridgeServiceProtocol::publishOutput },
    ipc::MethodRow { BridgeServiceProtocol::outputHasClientsSelector, &BridgeServiceProtocol::outputHasClients },
    ipc::MethodRow { BridgeServiceProtocol::closeOutputSelector, &BridgeServiceProtocol::closeOutput },
    // The reply carries nothing: an acknowledgement.
    ipc::MethodRow { BridgeServiceProtocol::requireBridgeBuildSelector, &BridgeServiceProtocol::requireBridgeBuild },
    ipc::MethodRow { BridgeServiceProtocol::outputRingSelector, &BridgeServiceProtocol::outputRing, 0,
        ipc::surfaceAt(2) | ipc::surfaceAt(3) | ipc::surfaceAt(4) | ipc::surfaceAt(5) },
    ipc::MethodRow { BridgeServiceProtocol::inputRingSelector, &BridgeServiceProtocol::inputRing, 0,
        ipc::surfaceAt(2) | ipc::surfaceAt(3) | ipc::surfaceAt(4) | ipc::surfaceAt(5) },
};

// How many surfaces a ring that crosses the bridge has: three (a frame server's default), or four
// (an output of the service, whose first surface is also the one a client of the first protocol
// draws into).
inline constexpr size_t minBridgeRingSize = 3;
inline constexpr size_t maxBridgeRingSize = 4;

} // namespace kestrow
