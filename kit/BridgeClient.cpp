#include "kit/BridgeClient.hpp"

#include "kit/BridgeOutput.hpp"
#include "kit/BridgeProtocol.hpp"
#include "kit/BridgeRingReply.hpp"
#include "kit/BridgeServiceProxy.hpp"
#include "kit/BridgeSourceList.hpp"
#include "kit/SurfaceTexture.hpp"
#include "kit/RefusalExplanation.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/dispatch/Timer.hpp"
#include "platform/framesharing/RingReader.hpp"
#include "platform/gpu/Device.hpp"
#include "platform/gpu/Texture.hpp"
#include "platform/ipc/Connection.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/system/DebugLog.hpp"
#include "platform/system/System.hpp"

#include <algorithm>
#include <set>
#include <utility>

using namespace std::chrono_literals;

namespace kestrow {

namespace {

constexpr auto pollPeriod = 1s;
// How long a failed attempt holds the next one back: as long as the poll tick's period, which a
// tick needs only half of, so that one that comes a little early does not skip a whole period.
constexpr auto retryPeriod = pollPeriod;
constexpr auto retryPeriodOfTick = retryPeriod / 2;

// Returns the connection configured but not yet resumed, so that the caller can install its
// handlers first. Failure is logged here and comes back as null.
std::shared_ptr<ipc::Connection> makeServiceConnection(const BridgeConfiguration& configuration)
{
    auto connection = ipc::Connection::createForService(configuration.serviceName());
    if (!connection) {
        system::debugLine("KestrowKit", "cannot connect to ", configuration.serviceName(), ": ", connection.error().message());
        return nullptr;
    }
    (*connection)->setRemoteObjectInterface(BridgeProtocol::interface());
    (*connection)->setCodeSigningRequirement(configuration.serverRequirement());
    return std::move(*connection);
}

// With KESTROW_DEBUG=1: why an attempt failed. The service says nothing to a client it refuses, so
// when it hung up before answering, this program is checked against the client requirement as the
// service would check it; on a global queue, since the first check hashes the whole program and
// the connection's thread may be real-time.
void explainFailedAttempt(ipc::Connection::Contact contact, const BridgeConfiguration& configuration)
{
    if (!system::debugEnabled())
        return;
    const auto& service = configuration.serviceName();
    switch (contact) {
    case ipc::Connection::Contact::none:
        system::debugLine("KestrowKit", "no connection to ", service, "; not trying again for a second");
        return;
    case ipc::Connection::Contact::refusedPeer:
        system::debugLine("KestrowKit", "refused the service ", service, " (said above); not trying again for a second");
        return;
    case ipc::Connection::Contact::linked:
        dispatch::globalQueue(dispatch::QualityOfService::utility)
            ->async([service, requirement = configuration.clientRequirement()] {
                system::debugLine("KestrowKit", "the service ", service,
                    " ended the connection before answering anything, so it most likely refused this program: ",
                    RefusalExplanation::sentence(RefusalExplanation::thisProgram(requirement)),
                    "; not trying again for a second");
            });
        return;
    case ipc::Connection::Contact::answered:
        return;
    }
}

} // namespace

// The client must be owned by a shared_ptr from the start: weak_from_this() on an unowned object
// yields an empty pointer, and every callback registered with it would silently do nothing.
std::shared_ptr<BridgeClient> BridgeClient::create(BridgeConfiguration configuration, CanConnect canConnect)
{
    return std::make_shared<BridgeClient>(ConstructionKey(), std::move(configuration), std::move(canConnect));
}

BridgeClient::BridgeClient(ConstructionKey, BridgeConfiguration configuration, CanConnect canConnect)
    : m_configuration(std::move(configuration))
    , m_canConnect(std::move(canConnect))
    , m_epoch(Uuid::random())
{
}

BridgeClient::~BridgeClient()
{
    // No lock: nothing else can reach a client whose last reference is going. Neither call waits,
    // so this may run on the timer's queue or the connection's queue as well.
    if (m_timer)
        m_timer->cancel();
    // If this triggers the invalidation handler, its weak reference to the client no longer locks,
    // so connectionLost() is not entered during destruction.
    if (m_connection)
        m_connection->invalidate();
}

std::optional<BridgeClient::ServiceProxy> BridgeClient::serviceProxy(Use use)
{
    std::unique_lock lock(m_mutex);
    if (!m_connection) {
        auto now = std::chrono::steady_clock::now();
        if (m_failedAttempt && now - *m_failedAttempt < (use == Use::pollTick ? retryPeriodOfTick : retryPeriod))
            return std::nullopt;
        if (!m_canConnect || !m_canConnect()) {
            // Said once while the answer stays no: a render loop asks every frame.
            if (!std::exchange(m_canConnectSaidNo, true))
                system::debugLine("KestrowKit", "not connecting to ", m_configuration.serviceName(), ": canConnect said no");
            return std::nullopt;
        }
        m_canConnectSaidNo = false;
        auto connection = makeServiceConnection(m_configuration);
        if (!connection) {
            m_failedAttempt = now;
            return std::nullopt;
        }
        m_attemptBegan = now;
        auto lost = [weakSelf = weak_from_this(), weakConnection = std::weak_ptr(connection)](const char* why) {
            return [weakSelf, weakConnection, why] {
                auto self = weakSelf.lock();
                auto connection = weakConnection.lock();
                if (self && connection)
                    self->connectionLost(connection, why);
            };
        };
        connection->setInterruptionHandler(lost("the service went away"));
        // Also what a refusal looks like from here: the service closes the connection of a client
        // whose signature it does not accept, and we close one whose service fails our check;
        // connectionLost tells these from a loss by how far the connection got (contact()).
        connection->setInvalidationHandler(lost("the connection was closed or refused"));
        // One proxy per connection, made here once: outputs ask for it on every frame.
        m_proxy = std::make_shared<BridgeServiceProxy>(connection,
            [weakSelf = weak_from_this(), weakConnection = std::weak_ptr(connection)](const Error& error) {
                auto self = weakSelf.lock();
                auto connection = weakConnection.lock();
                if (self && connection)
                    self->connectionLost(connection, error.message());
            });
        m_connection = connection;
        connection->resume();
    }
    return ServiceProxy { m_proxy, m_epoch, m_losses.load(std::memory_order_relaxed) };
}

// The answer can be outdated as soon as the lock is released. Code that goes on to change state
// compares the epoch again under its own lock.
bool BridgeClient::isCurrent(const Uuid& epoch)
{
    std::lock_guard lock(m_mutex);
    return epoch == m_epoch && m_connection;
}

void BridgeClient::connectionLost(const std::shared_ptr<ipc::Connection>& connection, std::string_view why)
{
    // Final by now: every report of a loss comes from the connection's end, or from a reply that
    // the service gave up, which is an answer.
    auto contact = connection->contact();
    bool failedAttempt = contact != ipc::Connection::Contact::answered;
    std::map<std::string, std::shared_ptr<Input>> droppedInputs;
    {
        std::lock_guard lock(m_mutex);
        if (!m_connection || m_connection != connection)
            return;
        if (failedAttempt) {
            m_failedAttempt = m_attemptBegan;
        } else {
            m_failedAttempt.reset();
            system::debugLine("KestrowKit", "lost the connection to ", m_configuration.serviceName(), ": ", why);
        }
        m_connection.reset();
        m_proxy.reset();
        droppedInputs.swap(m_inputs);
        m_polling = false;
        m_epoch = Uuid::random();
        m_losses.fetch_add(1, std::memory_order_release);
    }
    if (failedAttempt)
        explainFailedAttempt(contact, m_configuration);
    // Its own invalidation handler reports it once more; that report finds it gone above.
    connection->invalidate();
    dispatch::mainQueue()->async([weakSelf = weak_from_this()] {
        auto self = weakSelf.lock();
        if (self && self->onSources)
            self->onSources({}, false);
    });
}

void BridgeClient::requireBuild(int64_t build)
{
    // A connection of its own, kept alive by its handlers until one of them has run; nothing
    // about it reaches the client.
    auto connection = makeServiceConnection(m_configuration);
    if (!connection)
        return;
    connection->resume();
    BridgeServiceProxy(connection, [connection](const Error&) { connection->invalidate(); })
        .requireBridgeBuild(build, [connection] { connection->invalidate(); });
}

void BridgeClient::start()
{
    std::lock_guard lock(m_mutex);
    if (m_timer)
        return;
    m_timer = dispatch::Timer::create(dispatch::globalQueue(dispatch::QualityOfService::utility), 0s, pollPeriod,
        [weakSelf = weak_from_this()] {
            if (auto self = weakSelf.lock())
                self->poll();
        });
}

void BridgeClient::poll()
{
    auto service = serviceProxy(Use::pollTick);
    if (!service)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_polling)
            return;
        if (service->epoch != m_epoch || !m_connection)
            return;
        m_polling = true;
    }
    service->proxy->sources([weakSelf = weak_from_this(), epoch = service->epoch](ipc::Data data) {
        // A list may be megabytes of JSON: it is read on a utility thread, not on the connection's,
        // which carries frames with real-time priority and may not use the CPU for long at a
        // stretch (RLIMIT_RTTIME ends the process).
        dispatch::globalQueue(dispatch::QualityOfService::utility)->async([weakSelf, epoch, data = std::move(data)]() mutable {
            if (auto self = weakSelf.lock())
                self->handleSources(std::move(data), epoch);
        });
    });
}

void BridgeClient::handleSources(ipc::Data data, const Uuid& epoch)
{
    if (!isCurrent(epoch))
        return;
    // A list that does not decode counts as empty, so it drops every input and is delivered as an
    // empty list.
    auto sources = BridgeSourceList::decode(data).value_or(std::vector<BridgeSource> {});

    std::optional<int64_t> buildToRequire;
    std::map<std::string, std::shared_ptr<Input>> droppedInputs; // released after the lock
    {
        std::lock_guard lock(m_mutex);
        if (epoch != m_epoch)
            return;
        m_polling = false;
        // The views point into the strings of sources, which must stay in place until this block
        // is done.
        std::set<std::string_view> listed;
        for (const auto& source : sources)
            listed.insert(source.uuid);
        for (auto it = m_inputs.begin(); it != m_inputs.end();) {
            if (listed.contains(it->first)) {
                ++it;
            } else {
                // The iterator advances before its node is extracted, since extraction invalidates
                // it. Moving the node postpones the input's release until after the lock.
                droppedInputs.insert(m_inputs.extract(it++));
            }
        }
        // True for the first accepted list of each epoch. Under epoch A the first list sends and
        // later ones do not; after a loss, epoch B differs from the stored A and sends again.
        bool send = m_requestedBuildEpoch != m_epoch;
        m_requestedBuildEpoch = m_epoch;
        if (send)
            buildToRequire = m_configuration.minimumBridgeBuild();
    }
    if (buildToRequire)
        requireBuild(*buildToRequire);
    dispatch::mainQueue()->async([weakSelf = weak_from_this(), sources = std::move(sources), epoch]() mutable {
        if (auto self = weakSelf.lock())
            self->deliverSources(std::move(sources), epoch);
    });
}

void BridgeClient::deliverSources(std::vector<BridgeSource> sources, const Uuid& epoch)
{
    // A list queued before a loss is discarded here, so it cannot reach the application as
    // connected after that loss was reported.
    if (!isCurrent(epoch) || !onSources)
        return;
    onSources(std::move(sources), true);
}

namespace {

constexpr auto inputConfirmSpacing = std::chrono::seconds(1);

std::shared_ptr<gpu::Texture> inputTextureOver(const std::shared_ptr<gpu::Device>& device, std::shared_ptr<Surface> surface)
{
    if (!BridgeProtocol::isValidInputSurface(*surface))
        return nullptr;
    return textureOver(device, std::move(surface), gpu::TextureUsage::shaderRead);
}

// Whether two rings are one: the same control block, by its memfd's inode.
bool isSameRing(const framesharing::RingReader& held, const framesharing::RingHandles& offered)
{
    auto a = system::fstat(held.handles().control->get());
    auto b = system::fstat(offered.control->get());
    return a && b && a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

} // namespace

std::shared_ptr<gpu::Texture> BridgeClient::inputTexture(const std::string& uuid,
    const std::shared_ptr<gpu::Device>& device)
{
    std::shared_ptr<BridgeServiceProtocol> proxy; // when a request goes out
    Uuid epoch;
    std::shared_ptr<Input> input;
    std::shared_ptr<gpu::Texture> texture;
    std::shared_ptr<const framesharing::HeldFrame> released; // let go of after the lock
    std::array<std::shared_ptr<gpu::Texture>, maxBridgeRingSize> droppedTextures;
    {
        // An application calls this once per rendered frame: while connected and subscribed, one
        // look into the ring under the lock is all it takes.
        std::unique_lock lock(m_mutex);
        if (!m_connection) {
            lock.unlock();
            auto service = serviceProxy();
            if (!service)
                return nullptr;
            lock.lock();
            if (service->epoch != m_epoch || !m_connection)
                return nullptr;
        }
        auto& stored = m_inputs[uuid];
        if (!stored)
            stored = std::make_shared<Input>();
        for (auto& slotTexture : stored->textures) {
            if (slotTexture && (!device || slotTexture->device()->registryID() != device->registryID()))
                droppedTextures[&slotTexture - stored->textures.data()] = std::move(slotTexture);
        }
        if (stored->texture && (!device || stored->texture->device()->registryID() != device->registryID()))
            droppedTextures[0] = std::move(stored->texture);
        if (stored->ring) {
            if (auto newer = stored->ring->holdNewest(stored->held ? stored->held->number() : 0))
                released = std::exchange(stored->held, std::move(newer));
            if (stored->held && device) {
                auto& slotTexture = stored->textures[stored->held->slot()];
                if (!slotTexture)
                    slotTexture = inputTextureOver(device, stored->held->surface());
                texture = slotTexture;
            }
        } else if (stored->surface && device) {
            if (!stored->texture)
                stored->texture = inputTextureOver(device, stored->surface);
            texture = stored->texture;
        }
        auto now = std::chrono::steady_clock::now();
        bool due = !stored->ring || !stored->confirmed || now - *stored->confirmed >= inputConfirmSpacing;
        if (due && !std::exchange(stored->pending, true)) {
            input = stored;
            proxy = m_proxy;
            epoch = m_epoch;
        }
    }
    if (input) {
        proxy->inputRing(uuid,
            [weakSelf = weak_from_this(), weakInput = std::weak_ptr(input), epoch, uuid](ipc::Descriptor control, ipc::Descriptor wake,
                std::shared_ptr<Surface> first, std::shared_ptr<Surface> second, std::shared_ptr<Surface> third,
                std::shared_ptr<Surface> fourth) mutable {
                auto self = weakSelf.lock();
                if (!self)
                    return;
                self->handleInputRing(ringOfReply(std::move(control), std::move(wake), std::move(first),
                                          std::move(second), std::move(third), std::move(fourth)),
                    weakInput, epoch, uuid);
            });
    }
    return texture;
}

void BridgeClient::handleInputRing(std::optional<framesharing::RingHandles> offered, const std::weak_ptr<Input>& weakInput,
    const Uuid& epoch, const std::string& uuid)
{
    auto input = weakInput.lock();
    if (!input || !isCurrent(epoch))
        return;
    std::shared_ptr<framesharing::RingReader> adopted;
    if (offered && std::ranges::all_of(offered->slots, [](const auto& slot) { return slot && BridgeProtocol::isValidInputSurface(*slot); })) {
        std::unique_lock lock(m_mutex);
        bool same = input->ring && isSameRing(*input->ring, *offered);
        lock.unlock();
        if (!same) {
            auto reader = framesharing::RingReader::adopt(std::move(*offered));
            if (!reader)
                system::debugLine("KestrowKit", "the service handed over a ring for an input that is none");
            adopted = reader ? std::move(*reader) : nullptr;
        } else {
            adopted = input->ring;
        }
    }
    // Released after the lock.
    std::shared_ptr<framesharing::RingReader> droppedRing;
    std::shared_ptr<const framesharing::HeldFrame> droppedHeld;
    std::array<std::shared_ptr<gpu::Texture>, maxBridgeRingSize> droppedTextures;
    std::shared_ptr<gpu::Texture> droppedTexture;
    std::shared_ptr<BridgeServiceProtocol> proxy;
    {
        std::lock_guard lock(m_mutex);
        if (epoch != m_epoch)
            return;
        if (adopted != input->ring) {
            droppedRing = std::exchange(input->ring, adopted);
            droppedHeld = std::move(input->held);
            droppedTextures = std::exchange(input->textures, {});
        }
        if (adopted) {
            input->confirmed = std::chrono::steady_clock::now();
            input->pending = false;
            input->surface.reset();
            droppedTexture = std::move(input->texture);
            return;
        }
        proxy = m_proxy; // no ring: the newest surface, by request (the input stays pending)
    }
    proxy->inputSurface(uuid, [weakSelf = weak_from_this(), weakInput, epoch](std::shared_ptr<Surface> surface) {
        if (auto self = weakSelf.lock())
            self->handleInputSurface(std::move(surface), weakInput, epoch);
    });
}

void BridgeClient::handleInputSurface(std::shared_ptr<Surface> surface, const std::weak_ptr<Input>& weakInput,
    const Uuid& epoch)
{
    auto input = weakInput.lock();
    if (!input || !isCurrent(epoch))
        return;
    std::shared_ptr<gpu::Texture> droppedTexture; // released after the lock
    std::lock_guard lock(m_mutex);
    if (epoch != m_epoch)
        return;
    // With surface 7 stored, a reply of 7 keeps the texture, while 8 or null drops it. Null when
    // nothing was stored changes nothing.
    bool changed = surface ? !input->surface || surface->surfaceID() != input->surface->surfaceID()
                           : input->surface != nullptr;
    if (changed)
        droppedTexture = std::move(input->texture);
    input->surface = std::move(surface);
    input->pending = false;
}

// Erasing the entry also lets the weak reference in an outstanding reply expire, so a late surface
// cannot bring the input back. A later inputTexture() starts with a fresh entry and a new request.
void BridgeClient::stopInput(const std::string& uuid)
{
    std::shared_ptr<Input> dropped; // released after the lock
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_inputs.find(uuid); it != m_inputs.end()) {
            dropped = std::move(it->second);
            m_inputs.erase(it);
        }
    }
    if (auto service = serviceProxy())
        service->proxy->stopInput(uuid);
}

std::shared_ptr<BridgeOutput> BridgeClient::makeOutput(std::string name)
{
    return std::make_shared<BridgeOutput>(BridgeOutput::ConstructionKey(), shared_from_this(), std::move(name));
}

} // namespace kestrow
