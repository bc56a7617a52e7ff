#include "KestrowService/BridgeSession.hpp"

#include "KestrowService/BridgeUpdateLauncher.hpp"
#include "kit/BridgeProtocol.hpp"
#include "kit/BridgeSourceList.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/ServerUuid.hpp"
#include "platform/ipc/MessageCodec.hpp"
#include "platform/memory/RecycledString.hpp"
#include "platform/system/DebugLog.hpp"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string_view>

namespace kestrow {

namespace {

constexpr const char* unknownApplicationName = "Unknown App";
constexpr const char* untitledServerName = "Untitled Server";

// An output identifier: a fresh random UUID in upper case, unrelated to the server's own UUID.
std::optional<std::string> makeOutputIdentifier()
{
    auto uuid = framesharing::makeServerUuid();
    if (!uuid)
        return std::nullopt;
    std::ranges::transform(*uuid, uuid->begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return *uuid;
}

// A client's text in a debug line, quoted; formatted only when the line is written.
struct Quoted {
    std::string_view text;
};

inline std::ostream& operator<<(std::ostream& stream, Quoted quoted)
{
    return stream << '"' << quoted.text << '"';
}

inline Quoted quoted(std::string_view text)
{
    return Quoted { text };
}

// Says why a request gets its neutral reply, when asked to (KESTROW_DEBUG=1).
template<typename... Parts>
void refused(const Parts&... parts)
{
    system::debugLine("KestrowService", "refused ", parts...);
}

} // namespace

BridgeSession::BridgeSession(std::shared_ptr<BridgeUpdateLauncher> updateLauncher, RepliesWritten repliesWritten,
    std::shared_ptr<framesharing::DirectoryReader> directory)
    : m_updateLauncher(std::move(updateLauncher))
    , m_repliesWritten(std::move(repliesWritten))
    , m_directory(directory ? std::move(directory) : std::make_shared<framesharing::DirectoryReader>())
{
}

BridgeSession::~BridgeSession() = default;

template<BridgeSession::Boxing boxing, typename Body>
void BridgeSession::onMainQueue(Body body)
{
    auto work = [weakSelf = weak_from_this(), body = std::move(body)]() mutable {
        auto self = weakSelf.lock();
        body(self.get());
    };
    // A capture added to a frame's request would otherwise put every one of them on the heap unseen.
    static_assert(boxing == Boxing::allowed || dispatch::Work::keptInPlace<decltype(work)>,
        "a request's work no longer fits in place in dispatch::Work");
    dispatch::mainQueue()->async(std::move(work));
}

void BridgeSession::stop()
{
    dispatch::assertMainQueue();
    m_stopped = true;
    for (auto& [uuid, input] : m_inputs)
        input->stop();
    for (auto& [identifier, output] : m_outputs)
        output->stop();
    m_inputs.clear();
    m_outputs.clear();
    for (auto waiting = std::exchange(m_waitingSources, {}); auto& reply : waiting)
        reply(ipc::Data());
}

void BridgeSession::sources(SourcesReply reply)
{
    onMainQueue([reply = std::move(reply)](BridgeSession* self) mutable {
        if (!self || self->m_stopped)
            return reply(ipc::Data());
        self->answerSources(std::move(reply));
    });
}

void BridgeSession::answerSources(SourcesReply reply)
{
    if (m_listOnItsWay) {
        m_waitingSources.push_back(std::move(reply));
        return;
    }
    reply(sourcesBody());
    if (!m_repliesWritten)
        return;
    m_listOnItsWay = true;
    m_repliesWritten([weakSelf = weak_from_this()] {
        dispatch::mainQueue()->async([weakSelf] {
            if (auto self = weakSelf.lock())
                self->listWritten();
        });
    });
}

void BridgeSession::listWritten()
{
    m_listOnItsWay = false;
    if (m_stopped || m_waitingSources.empty())
        return;
    auto next = std::move(m_waitingSources.front());
    m_waitingSources.pop_front();
    answerSources(std::move(next));
}

ipc::Data BridgeSession::sourcesBody() const
{
    auto servers = m_directory->servers();
    // A directory that cannot be read gives no list, which is not the same as an empty one.
    if (!servers)
        return {};
    std::vector<BridgeSource> sources;
    sources.reserve(servers->size());
    for (const auto& description : *servers) {
        auto uuid = framesharing::stringEntry(description, framesharing::uuidKey);
        if (!uuid)
            continue;
        sources.push_back(BridgeSource {
            std::move(*uuid),
            framesharing::stringEntry(description, framesharing::applicationNameKey).value_or(unknownApplicationName),
            framesharing::stringEntry(description, framesharing::serverNameKey).value_or(untitledServerName),
        });
    }
    // A list too long for one message counts as one that cannot be encoded: no list, rather than
    // an answer the connection cannot carry (which would cost the client its connection).
    auto reply = ipc::pack(BridgeSourceList::encode(sources));
    if (!ipc::fitsInMessage(reply))
        return {};
    return std::get<ipc::Data>(std::move(reply[0]));
}

void BridgeSession::inputSurface(std::string uuid, SurfaceReply reply)
{
    onMainQueue([uuid = std::move(uuid), reply = std::move(reply)](BridgeSession* self) mutable {
        reply(self && !self->m_stopped ? self->inputSurfaceBody(uuid) : nullptr);
    });
}

BridgeSurfaceClient* BridgeSession::subscribe(const std::string& uuid, std::string_view what)
{
    // A subscription whose server went away is dropped, and a new one is tried at once below.
    if (auto existing = m_inputs.find(uuid); existing != m_inputs.end() && !existing->second->isValid()) {
        existing->second->stop();
        m_inputs.erase(existing);
    }
    auto input = m_inputs.find(uuid);
    if (input != m_inputs.end())
        return input->second.get();
    if (m_inputs.size() >= maxInputs) {
        refused(what, " ", quoted(uuid), ": limit of ", maxInputs, " inputs reached");
        return nullptr;
    }
    auto servers = m_directory->servers();
    if (!servers) {
        refused(what, " ", quoted(uuid), ": frame-server directory: ", servers.error().message());
        return nullptr;
    }
    // The UUID is compared exactly as the client sent it: no case folding, no normalising.
    auto description = std::ranges::find_if(*servers,
        [&](const auto& entry) { return framesharing::stringEntry(entry, framesharing::uuidKey) == uuid; });
    if (description == servers->end()) {
        refused(what, " ", quoted(uuid), ": unknown source");
        return nullptr;
    }
    auto client = framesharing::FrameClient::create<BridgeSurfaceClient>(*description);
    if (!client) {
        refused(what, " ", quoted(uuid), ": cannot subscribe: ", client.error().message());
        return nullptr;
    }
    return m_inputs.emplace(uuid, std::move(*client)).first->second.get();
}

std::shared_ptr<Surface> BridgeSession::inputSurfaceBody(const std::string& uuid)
{
    auto* input = subscribe(uuid, "inputSurface");
    if (!input)
        return nullptr;
    // A server of another program may offer any surface its frame-sharing peers accept; the client
    // is only ever given one within the protocol's rule (a 16384-pixel square would have it map
    // a gigabyte).
    auto surface = input->currentSurface();
    return surface && BridgeProtocol::isValidInputSurface(*surface) ? surface : nullptr;
}

namespace {

// Replies with a ring when it is one the bridge carries (three or four surfaces within the
// protocol's rule), else with absent values.
void replyWithRing(BridgeServiceProtocol::RingReply& reply, const std::optional<framesharing::RingHandles>& ring)
{
    bool carried = ring && ring->slots.size() >= minBridgeRingSize && ring->slots.size() <= maxBridgeRingSize
        && std::ranges::all_of(ring->slots, [](const auto& slot) { return BridgeProtocol::isValidInputSurface(*slot); });
    if (!carried)
        return reply(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    reply(ring->control, ring->wake, ring->slots[0], ring->slots[1], ring->slots[2],
        ring->slots.size() > 3 ? ring->slots[3] : nullptr);
}

} // namespace

void BridgeSession::inputRing(std::string uuid, RingReply reply)
{
    onMainQueue<Boxing::allowed>([uuid = std::move(uuid), reply = std::move(reply)](BridgeSession* self) mutable {
        auto* input = self && !self->m_stopped ? self->subscribe(uuid, "inputRing") : nullptr;
        replyWithRing(reply, input ? input->ringHandles() : std::nullopt);
    });
}

void BridgeSession::outputRing(std::string identifier, RingReply reply)
{
    onMainQueue<Boxing::allowed>([identifier = std::move(identifier), reply = std::move(reply)](BridgeSession* self) mutable {
        if (!self || self->m_stopped)
            return replyWithRing(reply, std::nullopt);
        auto output = self->m_outputs.find(identifier);
        if (output == self->m_outputs.end()) {
            refused("outputRing ", quoted(identifier), ": unknown output");
            return replyWithRing(reply, std::nullopt);
        }
        replyWithRing(reply, output->second->handOver());
        // The client asks again once it has sealed the ring: receivers may have it from then on.
        output->second->offerRing();
    });
}

void BridgeSession::stopInput(std::string uuid)
{
    onMainQueue([uuid = std::move(uuid)](BridgeSession* self) {
        if (!self || self->m_stopped)
            return;
        if (auto input = self->m_inputs.find(uuid); input != self->m_inputs.end()) {
            input->second->stop();
            self->m_inputs.erase(input);
        }
    });
}

void BridgeSession::openOutput(std::string name, int64_t width, int64_t height, OpenOutputReply reply)
{
    onMainQueue<Boxing::allowed>([name = std::move(name), width, height, reply = std::move(reply)](BridgeSession* self) mutable {
        if (!self || self->m_stopped) {
            refused("openOutput ", quoted(name), ": connection ended");
            return reply(std::nullopt, nullptr, false);
        }
        self->openOutputBody(name, width, height, reply);
    });
}

void BridgeSession::openOutputBody(const std::string& name, int64_t width, int64_t height, OpenOutputReply& reply)
{
    auto refuse = [&](const auto&... why) {
        refused("openOutput ", quoted(name), " ", width, "x", height, ": ", why...);
        reply(std::nullopt, nullptr, false);
    };
    if (m_outputs.size() >= maxOutputs)
        return refuse("limit of ", maxOutputs, " outputs reached");
    if (name.size() > maxServerNameBytes)
        return refuse("name longer than ", maxServerNameBytes, " bytes");
    if (!BridgeProtocol::validDimensions(width, height))
        return refuse("bad dimensions");
    auto server = framesharing::FrameServer::create<BridgeSurfaceServer>(name);
    if (!server)
        return refuse("cannot create the frame server: ", server.error().message());
    auto surface = (*server)->surfaceWithWidth(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
    auto identifier = surface ? makeOutputIdentifier() : std::nullopt;
    // Releasing the server withdraws it (FrameServer stops on destruction).
    if (!surface)
        return refuse("cannot allocate the surface");
    if (!identifier)
        return refuse("cannot make an identifier");
    bool hasClients = (*server)->hasClients();
    m_outputs.emplace(*identifier, std::move(*server));
    reply(std::move(identifier), std::move(surface), hasClients);
}

void BridgeSession::publishOutput(std::string identifier, HasClientsReply reply)
{
    onMainQueue([identifier = memory::RecycledString(std::move(identifier)), reply = std::move(reply)](BridgeSession* self) mutable {
        // A stopped session has no outputs, so it needs no test of its own.
        if (!self)
            return reply(false);
        auto output = self->m_outputs.find(identifier);
        if (output == self->m_outputs.end()) {
            refused("publishOutput ", quoted(identifier), ": unknown output");
            return reply(false);
        }
        output->second->publishSurface();
        reply(output->second->hasClients());
    });
}

void BridgeSession::outputHasClients(std::string identifier, HasClientsReply reply)
{
    onMainQueue([identifier = memory::RecycledString(std::move(identifier)), reply = std::move(reply)](BridgeSession* self) mutable {
        if (!self || self->m_stopped)
            return reply(false);
        auto output = self->m_outputs.find(identifier);
        if (output == self->m_outputs.end()) {
            refused("outputHasClients ", quoted(identifier), ": unknown output");
            return reply(false);
        }
        reply(output->second->hasClients());
    });
}

void BridgeSession::closeOutput(std::string identifier)
{
    onMainQueue([identifier = std::move(identifier)](BridgeSession* self) {
        if (!self || self->m_stopped)
            return;
        auto output = self->m_outputs.find(identifier);
        if (output == self->m_outputs.end())
            return refused("closeOutput ", quoted(identifier), ": unknown output");
        output->second->stop();
        self->m_outputs.erase(output);
    });
}

void BridgeSession::requireBridgeBuild(int64_t build, AcknowledgeReply reply)
{
    onMainQueue([build, reply = std::move(reply)](BridgeSession* self) mutable {
        if (self && !self->m_stopped)
            self->m_updateLauncher->requestUpdate(build);
        reply();
    });
}

} // namespace kestrow
