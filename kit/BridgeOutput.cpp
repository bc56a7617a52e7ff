#include "kit/BridgeOutput.hpp"

#include "kit/BridgeClient.hpp"
#include "kit/BridgeProtocol.hpp"
#include "kit/BridgeRingReply.hpp"
#include "kit/FrameSlots.hpp"
#include "kit/SurfaceTexture.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/framesharing/FramePublisher.hpp"
#include "platform/gpu/Device.hpp"
#include "platform/gpu/Texture.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/system/DebugLog.hpp"

#include <array>
#include <atomic>

using namespace std::chrono_literals;

namespace kestrow {

namespace {

constexpr auto openTimeout = 3s;
constexpr auto hasClientsSpacing = 500ms;

// The input rule with the format required: the service always records the format of the surfaces
// it makes.
bool isUsableOutputSurface(const Surface& surface)
{
    return BridgeProtocol::isValidInputSurface(surface) && surface.pixelFormat() == Surface::pixelFormatBGRA;
}

} // namespace

// An output's ring of frames, once the service has handed it over: frames are then published into
// it directly, and its receiver count, which the service keeps, says whether anyone receives.
struct OutputRing {
    framesharing::FramePublisher publisher;
    std::array<std::shared_ptr<gpu::Texture>, maxBridgeRingSize> textures; // by surface of the ring
};

namespace {

std::shared_ptr<gpu::Texture> drawingTexture(const std::shared_ptr<gpu::Device>& device, std::shared_ptr<Surface> surface)
{
    return textureOver(device, std::move(surface),
        gpu::TextureUsage::shaderRead | gpu::TextureUsage::shaderWrite | gpu::TextureUsage::renderTarget);
}

// The ring as a publisher's, with a texture over each of its surfaces; none unless every surface
// is one this output could have been given (its size, the protocol's rule).
std::shared_ptr<OutputRing> adoptRing(const std::shared_ptr<gpu::Device>& device, const gpu::Texture& opened,
    framesharing::RingHandles handles)
{
    for (const auto& slot : handles.slots) {
        if (!slot || !isUsableOutputSurface(*slot) || slot->width() != opened.width() || slot->height() != opened.height())
            return nullptr;
    }
    auto publisher = framesharing::FramePublisher::adopt(std::move(handles));
    if (!publisher)
        return nullptr;
    auto ring = std::make_shared<OutputRing>(std::move(*publisher));
    for (size_t i = 0; i < ring->publisher.size(); ++i) {
        ring->textures[i] = drawingTexture(device, ring->publisher.handles().slots[i]);
        if (!ring->textures[i])
            return nullptr;
    }
    // Every mapping that may write is made: sealed now, so that no receiver can ever write to it.
    if (!framesharing::sealAgainstNewWriters(ring->publisher.handles()))
        return nullptr;
    return ring;
}

} // namespace

// One open service output. The fixed fields are set at creation; the others are guarded by the
// output's lock. Closing the identifier on destruction takes no lock, so a session may go while
// the output's lock is held.
struct BridgeOutput::Session {
    Session(std::string identifier, uint64_t generation, std::shared_ptr<BridgeServiceProtocol> proxy,
        std::shared_ptr<gpu::Texture> texture, bool hasClients)
        : identifier(std::move(identifier))
        , generation(generation)
        , proxy(std::move(proxy))
        , texture(std::move(texture))
        , hasClients(hasClients)
    {
    }
    ~Session() { proxy->closeOutput(identifier); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string identifier;
    // The client's epoch when the open went out, as its count of lost connections: while the
    // count stays, the epoch is current, which the frame path reads without the client's lock.
    const uint64_t generation;
    const std::shared_ptr<BridgeServiceProtocol> proxy;
    const std::shared_ptr<gpu::Texture> texture;

    bool hasClients;
    // Set once, under the output's lock, when the service handed the ring over; from then on
    // frames go into it and no publish request is sent.
    std::shared_ptr<OutputRing> ring;
    // The ring's surface that the frame under way draws into; touched only by whoever set busy.
    std::optional<framesharing::FramePublisher::DrawingFrame> drawing;
    // Set under the output's lock when a frame is handed out; cleared by whatever ends the frame,
    // with or without the lock: nothing else depends on the moment it clears.
    std::atomic<bool> busy = false;
    bool checking = false;
    std::optional<std::chrono::steady_clock::time_point> lastCheck; // none: never asked
};

BridgeOutput::BridgeOutput(ConstructionKey, std::shared_ptr<BridgeClient> client, std::string name)
    : m_client(std::move(client))
    , m_name(std::move(name))
    , m_request(Uuid::random())
{
}

BridgeOutput::~BridgeOutput()
{
    close();
}

std::shared_ptr<BridgeOutput::Frame> BridgeOutput::nextFrame(const std::shared_ptr<gpu::Device>& device,
    int64_t width, int64_t height)
{
    if (!BridgeProtocol::validDimensions(width, height) || !device)
        return nullptr;

    // A render loop calls this on every iteration: with a session ready, it takes the output's
    // lock and nothing else.
    std::unique_lock lock(m_mutex);
    if (m_closed)
        return nullptr;

    if (m_session) {
        const auto& texture = *m_session->texture;
        // Let go of the old session here, before the new open goes out: unless a frame still
        // holds it, its closeOutput then reaches the service first, so the old output does not
        // count against the service's limit when the new one is opened.
        if (m_client->lossCount() != m_session->generation || int64_t(texture.width()) != width
            || int64_t(texture.height()) != height || texture.device()->registryID() != device->registryID())
            m_session.reset();
    }

    if (auto session = m_session) {
        if (session->busy.load(std::memory_order_acquire))
            return nullptr;
        if (auto& ring = session->ring) {
            // Whether anyone receives is the service's count in the ring: no request needed.
            if (ring->publisher.receiverCount() == 0)
                return nullptr;
            auto drawing = ring->publisher.beginFrame();
            if (!drawing)
                return nullptr; // receivers hold every other surface: skip this frame
            auto texture = ring->textures[drawing->slot()];
            session->drawing.emplace(std::move(*drawing));
            session->busy.store(true, std::memory_order_relaxed);
            return std::allocate_shared<Frame>(memory::SlotAllocator<Frame, frameSlots>(), Frame::ConstructionKey(), std::move(texture),
                weak_from_this(), std::move(session));
        }
        if (session->hasClients) {
            session->busy.store(true, std::memory_order_relaxed);
            // Its memory is one of a few kept for frames, not the heap's.
            return std::allocate_shared<Frame>(memory::SlotAllocator<Frame, frameSlots>(), Frame::ConstructionKey(), session->texture,
                weak_from_this(), std::move(session));
        }
        auto now = std::chrono::steady_clock::now();
        if (!session->checking && (!session->lastCheck || now - *session->lastCheck > hasClientsSpacing)) {
            session->checking = true;
            session->lastCheck = now;
            session->proxy->outputHasClients(memory::recycledCopy(session->identifier),
                [weakSelf = weak_from_this(), weakSession = std::weak_ptr(session)](bool hasClients) {
                    if (auto self = weakSelf.lock())
                        self->handleHasClientsReply(weakSession, hasClients);
                });
        }
        return nullptr;
    }

    // Without a session, every call makes sure of a connection, as every other use of the service
    // does. The client's lock is not taken under ours: it may open one.
    lock.unlock();
    auto service = m_client->serviceProxy();
    if (!service)
        return nullptr;
    lock.lock();
    if (m_closed || m_session || m_opening)
        return nullptr; // opening already, or another thread got here first
    m_opening = true;
    m_request = Uuid::random();
    service->proxy->openOutput(m_name, width, height,
        [weakSelf = weak_from_this(), proxy = service->proxy, request = m_request, losses = service->losses, device](
            std::optional<std::string> identifier, std::shared_ptr<Surface> surface, bool hasClients) mutable {
            if (auto self = weakSelf.lock()) {
                self->handleOpenReply(std::move(proxy), request, losses, device, std::move(identifier),
                    std::move(surface), hasClients);
            } else if (identifier) {
                proxy->closeOutput(*identifier);
            }
        });
    dispatch::globalQueue(dispatch::QualityOfService::standard)
        ->asyncAfter(openTimeout, [weakSelf = weak_from_this(), request = m_request] {
            if (auto self = weakSelf.lock())
                self->expireOpen(request);
        });
    return nullptr;
}

void BridgeOutput::handleOpenReply(std::shared_ptr<BridgeServiceProtocol> proxy, const Uuid& request,
    uint64_t losses, const std::shared_ptr<gpu::Device>& device, std::optional<std::string> identifier,
    std::shared_ptr<Surface> surface, bool hasClients)
{
    std::shared_ptr<Session> replaced; // released after the lock
    std::lock_guard lock(m_mutex);
    if (m_request != request || m_closed || m_client->lossCount() != losses) {
        // Superseded, timed out, closed, or from a connection that is gone: never a session.
        if (identifier)
            proxy->closeOutput(*identifier);
        if (m_request == request)
            m_opening = false;
        return;
    }
    m_opening = false;
    if (!identifier) {
        system::debugLine("KestrowKit", "the service refused output \"", m_name, "\"; it says why when it runs with KESTROW_DEBUG=1");
        return;
    }
    if (!surface || !isUsableOutputSurface(*surface)) {
        proxy->closeOutput(*identifier);
        return;
    }
    auto texture = drawingTexture(device, std::move(surface));
    if (!texture) {
        proxy->closeOutput(*identifier);
        return;
    }
    auto session = std::make_shared<Session>(std::move(*identifier), losses, proxy, std::move(texture), hasClients);
    replaced = std::exchange(m_session, session);
    // The ring comes next; until it does (or from a service that has none) frames are published
    // by request, into the surface the open gave.
    proxy->outputRing(memory::recycledCopy(session->identifier),
        [weakSelf = weak_from_this(), weakSession = std::weak_ptr(session), device](ipc::Descriptor control,
            ipc::Descriptor wake, std::shared_ptr<Surface> first, std::shared_ptr<Surface> second,
            std::shared_ptr<Surface> third, std::shared_ptr<Surface> fourth) mutable {
            auto self = weakSelf.lock();
            auto ring = ringOfReply(std::move(control), std::move(wake), std::move(first), std::move(second), std::move(third),
                std::move(fourth));
            if (self && ring)
                self->handleRingReply(weakSession, device, std::move(*ring));
        });
}

void BridgeOutput::handleRingReply(const std::weak_ptr<Session>& weakSession, const std::shared_ptr<gpu::Device>& device,
    framesharing::RingHandles handles)
{
    auto session = weakSession.lock();
    if (!session)
        return;
    auto ring = adoptRing(device, *session->texture, std::move(handles));
    if (!ring) {
        system::debugLine("KestrowKit", "output \"", m_name, "\": the service handed over a ring this output cannot use; frames go by request");
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        if (!session->ring)
            session->ring = std::move(ring);
    }
    // Asked again, the service learns that the ring is sealed and lets receivers have it.
    session->proxy->outputRing(memory::recycledCopy(session->identifier), [](auto&&...) { });
}

void BridgeOutput::expireOpen(const Uuid& request)
{
    std::lock_guard lock(m_mutex);
    if (m_request == request && m_opening) {
        m_request = Uuid::random();
        m_opening = false;
    }
}

void BridgeOutput::handleHasClientsReply(const std::weak_ptr<Session>& weakSession, bool hasClients)
{
    auto session = weakSession.lock();
    if (!session)
        return;
    std::lock_guard lock(m_mutex);
    session->hasClients = hasClients;
    session->checking = false;
}

void BridgeOutput::finishFrame(const std::weak_ptr<BridgeOutput>& weakOutput, const std::shared_ptr<Session>& session,
    bool succeeded)
{
    if (auto drawing = std::exchange(session->drawing, std::nullopt)) {
        // Straight into the ring: the receivers are woken from here, with no request to the service.
        auto self = weakOutput.lock();
        if (succeeded && self && self->m_client->lossCount() == session->generation)
            session->ring->publisher.publish(std::move(*drawing));
        drawing.reset(); // unpublished: its surface goes back to the ring
        session->busy.store(false, std::memory_order_release);
        return;
    }
    if (succeeded) {
        auto self = weakOutput.lock();
        if (self && self->m_client->lossCount() == session->generation) {
            // A recycled copy: a frame's message then takes nothing from the heap.
            session->proxy->publishOutput(memory::recycledCopy(session->identifier), [weakOutput, session](bool hasClients) {
                if (auto self = weakOutput.lock())
                    self->handlePublishReply(session, hasClients);
            });
            return;
        }
    }
    // Given back without the output's lock: a frame dropped unpublished costs a render loop no
    // more than this.
    session->busy.store(false, std::memory_order_release);
}

void BridgeOutput::handlePublishReply(const std::shared_ptr<Session>& session, bool hasClients)
{
    std::lock_guard lock(m_mutex);
    session->hasClients = hasClients;
    session->busy.store(false, std::memory_order_release);
}

void BridgeOutput::close()
{
    std::shared_ptr<Session> released; // released after the lock
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_request = Uuid::random();
    released = std::move(m_session);
}

} // namespace kestrow
