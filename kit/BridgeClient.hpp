#pragma once

#include "platform/system/Export.hpp"

// What a client application creates to use KestrowService: it lists the machine's frame sources,
// receives any of them as textures on the application's GPU device, and makes outputs through
// which the application publishes its own frames (BridgeOutput).
//
// Connection: nothing is opened at creation. The first operation that needs the service (a poll
// tick after start(), inputTexture, stopInput, or an output's nextFrame) opens one connection to
// the configuration's service, if canConnect allows it; the service must satisfy the
// configuration's server requirement. A lost connection is never repaired: it is dropped with
// everything that belonged to it, onSources is told (empty, false) once, and the next use opens a
// fresh connection. Each incarnation of the connection is named by an epoch; a reply may touch the
// client only while the epoch it was requested under is still current. The losses are also
// counted, so that the frame path can tell without the client's lock that nothing was lost since.
//
// A failed attempt (no service to connect to, a service that this client refuses, or one that
// ends the connection before it has answered anything, as it does with a client it refuses) is
// not repeated at once: for a second after it, uses of the service find no connection, and the
// next poll tick, or the first use a second later, tries again. So a render loop that asks for a
// frame 60 times a second makes about one attempt a second, and onSources hears of each failed
// one once. With KESTROW_DEBUG=1 the client says why each attempt failed; when the service hung
// up on it, the client checks its own program against the client requirement and names what
// fails (RefusalExplanation.hpp), since the service tells a client it refuses nothing.
//
// Threads: create, start, inputTexture, stopInput and makeOutput may be called from any thread.
// onSources runs on the main queue (dispatch::mainQueue()), which the application must serve
// (dispatch::runMain, or drainMain from its own event loop). canConnect runs on whichever thread
// needs a connection, with the client's lock held: it must not call into the client.
//
// Ownership: the application holds the client; each BridgeOutput holds its client. Every
// callback the client registers (connection handlers, replies, the poll timer, main-queue work)
// holds it weakly, so the client may be dropped from any thread, even from inside onSources.

#include "kit/BridgeConfiguration.hpp"
#include "kit/BridgeServiceProtocol.hpp"
#include "kit/BridgeSource.hpp"
#include "kit/Uuid.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow {

namespace dispatch {
class Timer;
}
namespace framesharing {
class HeldFrame;
class RingReader;
struct RingHandles;
}
namespace gpu {
class Device;
class Texture;
}
namespace ipc {
class Connection;
}
class BridgeOutput;
class Surface;

class KESTROW_EXPORT BridgeClient : public std::enable_shared_from_this<BridgeClient> {
    struct ConstructionKey { };

public:
    using SourcesHandler = std::function<void(std::vector<BridgeSource> sources, bool connected)>;
    using CanConnect = std::function<bool()>;

    static std::shared_ptr<BridgeClient> create(BridgeConfiguration configuration, CanConnect canConnect);
    ~BridgeClient();
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    const BridgeConfiguration& configuration() const { return m_configuration; }

    // Called on the main queue with the service's list after every accepted poll (connected
    // true), and with an empty list and false once per lost connection. Assign it on the main
    // thread, or before start().
    SourcesHandler onSources;

    // Starts polling the source list: at once, then every second, for the client's whole life.
    // A second call does nothing.
    void start();

    // A texture over the newest whole frame of the source, made for this device, or null. The
    // first call subscribes: it asks the service for the source's ring of frames, and once that
    // has come, each call holds the ring's newest frame (the frame it last returned stays held
    // until a newer one is returned, so the publisher never draws over what the application may
    // still be sampling) with no request to the service. Once a second the service is asked
    // whether the subscription still stands; a source that went away gives null from then on.
    // While the service has no ring for the source (none yet, or one the bridge does not carry),
    // each call asks for the source's newest surface instead, as the first protocol did, and
    // returns a texture over that surface.
    // Never waits for the service. There is one texture per surface of the ring and device, and
    // each is returned again whenever its surface holds the newest frame.
    std::shared_ptr<gpu::Texture> inputTexture(const std::string& uuid, const std::shared_ptr<gpu::Device>& device);
    // Forgets the source's input and tells the service to stop receiving it.
    void stopInput(const std::string& uuid);

    // A new output that publishes under this server name. Nothing is sent until its first frame.
    std::shared_ptr<BridgeOutput> makeOutput(std::string name);

    BridgeClient(ConstructionKey, BridgeConfiguration configuration, CanConnect canConnect);

private:
    friend class BridgeOutput;
    friend class BridgeClientProbe; // the kit's tests

    struct Input {
        bool pending = false;
        std::optional<std::chrono::steady_clock::time_point> confirmed; // when the service last handed the ring
        std::shared_ptr<framesharing::RingReader> ring;
        std::shared_ptr<const framesharing::HeldFrame> held;
        std::array<std::shared_ptr<gpu::Texture>, maxBridgeRingSize> textures; // by surface of the ring
        // Without a ring (none yet, or a source whose ring the bridge does not carry): the
        // newest surface as the service last gave it, and its texture.
        std::shared_ptr<Surface> surface;
        std::shared_ptr<gpu::Texture> texture;
    };

    struct ServiceProxy {
        std::shared_ptr<BridgeServiceProtocol> proxy;
        Uuid epoch;
        uint64_t losses; // lossCount() under the same epoch
    };

    enum class Use {
        onDemand, // an operation that needs the service now
        pollTick, // the poll timer's, which comes once a second
    };

    // A proxy on the current connection (opened now if there is none, canConnect allows, and no
    // failed attempt is too recent) and the epoch it belongs to. The caller must not hold m_mutex.
    std::optional<ServiceProxy> serviceProxy(Use use = Use::onDemand);
    // Whether the epoch is still current and a connection is present.
    bool isCurrent(const Uuid& epoch);
    // How many connections have been lost so far, read without the lock. Unchanged since a proxy
    // was taken, it says what isCurrent would of the proxy's epoch: the epoch changes, and the
    // connection goes, exactly when one is lost.
    uint64_t lossCount() const { return m_losses.load(std::memory_order_acquire); }
    void connectionLost(const std::shared_ptr<ipc::Connection>& connection, std::string_view why);
    void requireBuild(int64_t build);

    void poll();
    void handleSources(ipc::Data data, const Uuid& epoch);
    void deliverSources(std::vector<BridgeSource> sources, const Uuid& epoch);
    void handleInputRing(std::optional<framesharing::RingHandles> ring, const std::weak_ptr<Input>& input, const Uuid& epoch,
        const std::string& uuid);
    void handleInputSurface(std::shared_ptr<Surface> surface, const std::weak_ptr<Input>& input, const Uuid& epoch);

    const BridgeConfiguration m_configuration;
    const CanConnect m_canConnect;

    std::mutex m_mutex; // guards the members below and every Input's fields
    std::shared_ptr<ipc::Connection> m_connection;
    std::shared_ptr<BridgeServiceProtocol> m_proxy; // through m_connection; present with it
    std::unique_ptr<dispatch::Timer> m_timer;
    bool m_polling = false;
    bool m_canConnectSaidNo = false; // said so in a debug line, until it says yes
    Uuid m_epoch;
    std::atomic<uint64_t> m_losses = 0; // written under m_mutex, with m_epoch
    std::optional<Uuid> m_requestedBuildEpoch;
    std::chrono::steady_clock::time_point m_attemptBegan; // of m_connection
    // When the last attempt began, if it failed; none once a connection has worked.
    std::optional<std::chrono::steady_clock::time_point> m_failedAttempt;
    std::map<std::string, std::shared_ptr<Input>> m_inputs;
};

} // namespace kestrow
