// The real service, started from the build's app bundle in a private session, measured from clients
// in this process:
//   BM_RawUnixRoundTrip           a 28-byte request and answer over an AF_UNIX stream socketpair
//                                 with an echo thread: the floor for any round trip
//   BM_ServicePublishRoundTrip    publishOutput:reply: through the service, request to reply, sent
//                                 and awaited by the benchmark's thread (so the client's own
//                                 hand-off from its connection's thread is in the figure)
//   BM_ServicePublishChain        the same, each request sent from the reply to the one before on
//                                 the connection's queue: the service's round trip alone
//   BM_ServiceMemoryWithClients   the service's memory with 64 clients holding 4 outputs each
//   BM_ServiceCpuAtScale          the service's share of one vCPU while 64 clients publish 4
//                                 outputs each at 60 fps and every output has a frame-sharing
//                                 receiver (256, in this process), over 5 s; also at the rate this
//                                 process managed, should it fall behind
//   BM_SocketActivatedFirstReply  as a session's service manager starts it: the socket listens
//                                 (systemd-socket-activate), the client connects and asks for the
//                                 sources, and the service starts on that connection; from the
//                                 connect to the reply
//   BM_LaunchToFirstReply         from starting the process to the reply to the first sources:

#include "kit/BridgeProtocol.hpp"
#include "kit/BridgeServiceProxy.hpp"
#include "kit/testing/TestUserSession.hpp"
#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameClient.hpp"
#include "platform/ipc/Connection.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/ChildProcess.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include "bench/ServiceSession.hpp"
#include "bench/ThreadTimes.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kestrow;
using namespace std::chrono_literals;

namespace {

using kestrow::testing::ChildProcess;

const std::string serviceName = std::string(KESTROW_APP_GROUP) + ".kestrow-v1";

// A private user session for the service and this process, made once and removed at exit (a data
// directory of its own keeps the service's running marker out of the user's); the service's socket.
const std::filesystem::path& socketPath()
{
    static const bench::PrivateSession session;
    static const std::filesystem::path path = session.runtimeDirectory() / serviceName / "socket";
    return path;
}

// The service process from the build's bundle, killed and reaped when dropped.
class Service {
public:
    Service()
    {
        socketPath(); // the session first: the service inherits it
        m_process = bench::startService();
    }
    ~Service()
    {
        m_process.reset();
        // The next service of the session binds the same path.
        std::error_code ignored;
        std::filesystem::remove(socketPath(), ignored);
    }

    // Polls every 100 µs, so that the launch benchmark measures the service rather than the polling.
    bool waitUntilListening() const
    {
        if (!m_process)
            return false;
        auto socket = socketPath().string();
        for (int i = 0; i < 20000; ++i) {
            if (kestrow::testing::isListening(socket))
                return true;
            std::this_thread::sleep_for(100us);
        }
        return false;
    }

    // On-CPU time of its threads so far, in seconds.
    double cpuSeconds() const { return bench::totalUs(bench::threadTimes(m_process->pid())) / 1e6; }

    // Resident and proportional set sizes in KiB.
    std::pair<double, double> memory() const
    {
        std::ifstream rollup("/proc/" + std::to_string(m_process->pid()) + "/smaps_rollup");
        double rss = 0, pss = 0;
        for (std::string key; rollup >> key;) {
            double value = 0;
            if (key == "Rss:" && rollup >> value)
                rss = value;
            else if (key == "Pss:" && rollup >> value)
                pss = value;
        }
        return { rss, pss };
    }

private:
    std::unique_ptr<ChildProcess> m_process;
};

// One client connection with a typed proxy; calls wait for their reply.
class Client {
public:
    Client()
    {
        auto created = ipc::Connection::createForService(serviceName);
        if (!created)
            return;
        m_connection = *created;
        m_connection->setRemoteObjectInterface(BridgeProtocol::interface());
        m_connection->resume();
        m_proxy = std::make_unique<BridgeServiceProxy>(m_connection, [this](const Error&) {
            std::lock_guard lock(m_mutex);
            if (m_pending)
                m_pending->set_value(false);
            m_pending.reset();
        });
    }
    ~Client()
    {
        if (m_connection)
            m_connection->invalidate();
    }

    template<typename Send>
    bool call(Send send)
    {
        std::future<bool> answered;
        {
            std::lock_guard lock(m_mutex);
            m_pending.emplace();
            answered = m_pending->get_future();
        }
        send(*m_proxy, [this] {
            std::lock_guard lock(m_mutex);
            if (m_pending)
                m_pending->set_value(true);
            m_pending.reset();
        });
        return answered.wait_for(10s) == std::future_status::ready && answered.get();
    }

    std::optional<std::string> openOutput(const std::string& name, int64_t size)
    {
        std::optional<std::string> identifier;
        bool answered = call([&](BridgeServiceProxy& proxy, auto done) {
            proxy.openOutput(name, size, size, [&identifier, done](std::optional<std::string> id, std::shared_ptr<Surface>, bool) {
                identifier = std::move(id);
                done();
            });
        });
        return answered ? identifier : std::nullopt;
    }

    // Sends publishOutput without waiting; replied runs on the connection's queue.
    void publish(const std::string& identifier, std::function<void()> replied)
    {
        m_proxy->publishOutput(identifier, [replied = std::move(replied)](bool) { replied(); });
    }

    // Sends publishOutput length times, each from the reply to the one before, so that no other
    // thread of this process wakes in between.
    bool publishChain(const std::string& identifier, int length)
    {
        return call([&](BridgeServiceProxy& proxy, auto done) {
            auto next = std::make_shared<std::function<void(int)>>();
            // The step holds itself weakly; each pending reply holds it strongly until it runs.
            *next = [&proxy, identifier, done, weak = std::weak_ptr(next)](int remaining) {
                proxy.publishOutput(identifier, [done, self = weak.lock(), remaining](bool) {
                    if (remaining == 1)
                        done();
                    else
                        (*self)(remaining - 1);
                });
            };
            (*next)(length);
        });
    }

private:
    std::shared_ptr<ipc::Connection> m_connection;
    std::unique_ptr<BridgeServiceProxy> m_proxy;
    std::mutex m_mutex;
    std::optional<std::promise<bool>> m_pending;
};

void BM_RawUnixRoundTrip(benchmark::State& state)
{
    auto pair = system::socketpair(AF_UNIX, SOCK_STREAM, 0);
    if (!pair)
        return state.SkipWithError("socketpair");
    std::thread echo([fd = pair->second.get()] {
        std::byte buffer[28];
        while (::read(fd, buffer, sizeof buffer) == sizeof buffer)
            (void)!::write(fd, buffer, sizeof buffer);
    });
    std::byte message[28] {};
    for (auto _ : state) {
        (void)!::write(pair->first.get(), message, sizeof message);
        (void)!::read(pair->first.get(), message, sizeof message);
    }
    ::shutdown(pair->first.get(), SHUT_RDWR);
    echo.join();
}
BENCHMARK(BM_RawUnixRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The service, started and listening; null, and the benchmark skipped, when it does not listen.
std::unique_ptr<Service> startService(benchmark::State& state)
{
    auto service = std::make_unique<Service>();
    if (!service->waitUntilListening()) {
        state.SkipWithError("the service does not listen");
        return nullptr;
    }
    return service;
}

// The service with one client that holds one output; the client goes before the service.
struct ServedOutput {
    std::unique_ptr<Service> service;
    std::unique_ptr<Client> client;
    std::string identifier;
};

// None, and the benchmark skipped with the reason, when the service does not listen or refuses.
std::optional<ServedOutput> serveOutput(benchmark::State& state, const std::string& name, int64_t size)
{
    auto service = startService(state);
    if (!service)
        return std::nullopt;
    auto client = std::make_unique<Client>();
    auto identifier = client->openOutput(name, size);
    if (!identifier) {
        state.SkipWithError("the service refused the client (are requirement checks wired?)");
        return std::nullopt;
    }
    return ServedOutput { std::move(service), std::move(client), std::move(*identifier) };
}

void BM_ServicePublishRoundTrip(benchmark::State& state)
{
    auto served = serveOutput(state, "Benchmark", 256);
    if (!served)
        return;
    for (auto _ : state) {
        bool answered = served->client->call([&](BridgeServiceProxy& proxy, auto done) {
            proxy.publishOutput(served->identifier, [done](bool) { done(); });
        });
        if (!answered)
            return state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_ServicePublishRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ServicePublishChain(benchmark::State& state)
{
    constexpr int chainLength = 1000;
    auto served = serveOutput(state, "Benchmark", 256);
    if (!served)
        return;
    for (auto _ : state) {
        if (!served->client->publishChain(served->identifier, chainLength))
            return state.SkipWithError("no reply");
    }
    state.counters["roundTrip"] = benchmark::Counter(double(state.iterations()) * chainLength,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ServicePublishChain)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ServiceMemoryWithClients(benchmark::State& state)
{
    for (auto _ : state) {
        auto served = serveOutput(state, "Warm-up", 1);
        if (!served)
            return;
        auto [idleRss, idlePss] = served->service->memory();
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 64; ++i) {
            clients.push_back(std::make_unique<Client>());
            for (int output = 0; output < 4; ++output) {
                if (!clients.back()->openOutput("Client " + std::to_string(i), 256))
                    return state.SkipWithError("an output was refused");
            }
        }
        auto [rss, pss] = served->service->memory();
        state.counters["idleRssKiB"] = idleRss;
        state.counters["rssKiB"] = rss;
        state.counters["pssKiB"] = pss;
        state.counters["rssPerClientKiB"] = (rss - idleRss) / 64;
        clients.clear();
    }
}
BENCHMARK(BM_ServiceMemoryWithClients)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ServiceCpuAtScale(benchmark::State& state)
{
    constexpr int clientCount = 64, outputsPerClient = 4, framesPerSecond = 60;
    constexpr auto window = 5s;
    for (auto _ : state) {
        auto served = serveOutput(state, "Warm-up", 1);
        if (!served)
            return;
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<std::pair<Client*, std::string>> outputs;
        for (int i = 0; i < clientCount; ++i) {
            clients.push_back(std::make_unique<Client>());
            for (int output = 0; output < outputsPerClient; ++output) {
                auto identifier = clients.back()->openOutput("Scale " + std::to_string(i) + "." + std::to_string(output), 256);
                if (!identifier)
                    return state.SkipWithError("an output was refused");
                outputs.emplace_back(clients.back().get(), std::move(*identifier));
            }
        }
        std::vector<std::shared_ptr<framesharing::FrameClient>> receivers;
        if (auto servers = framesharing::Directory::servers()) {
            for (const auto& description : *servers) {
                if (framesharing::stringEntry(description, framesharing::serverNameKey).value_or("").starts_with("Scale ")) {
                    if (auto receiver = framesharing::FrameClient::create(description))
                        receivers.push_back(*receiver);
                }
            }
        }
        if (receivers.size() != outputs.size())
            return state.SkipWithError("not every output got its receiver");

        std::atomic<uint64_t> replies = 0;
        uint64_t sent = 0;
        double cpuBefore = served->service->cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        for (auto tick = start; std::chrono::steady_clock::now() - start < window;) {
            for (auto& [client, identifier] : outputs)
                client->publish(identifier, [&replies] { replies.fetch_add(1, std::memory_order_relaxed); });
            sent += outputs.size();
            tick += std::chrono::microseconds(1'000'000 / framesPerSecond);
            std::this_thread::sleep_until(tick);
        }
        if (!kestrow::testing::eventually([&] { return replies.load() == sent; }, 20s))
            return state.SkipWithError("the service did not answer every publish");
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double cpu = served->service->cpuSeconds() - cpuBefore;
        double rate = double(sent) / wall;
        constexpr double targetRate = double(clientCount * outputsPerClient * framesPerSecond);
        state.counters["servicePercentOfVcpu"] = 100 * cpu / wall;
        state.counters["publishesPerSecond"] = rate;
        state.counters["servicePercentAtTarget"] = 100 * cpu / wall * targetRate / rate;
        for (auto& receiver : receivers)
            receiver->stop();
        clients.clear();
    }
}
BENCHMARK(BM_ServiceCpuAtScale)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LaunchToFirstReply(benchmark::State& state)
{
    for (auto _ : state) {
        auto service = startService(state);
        if (!service)
            return;
        auto client = std::make_unique<Client>();
        bool answered = client->call([](BridgeServiceProxy& proxy, auto done) { proxy.sources([done](ipc::Data) { done(); }); });
        if (!answered)
            return state.SkipWithError("no reply");
        // The service and the client end outside the measurement.
        state.PauseTiming();
        client.reset();
        service.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LaunchToFirstReply)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SocketActivatedFirstReply(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto socket = socketPath();
        // It hands the service the session's variables, as the user's service manager does.
        auto activator = ChildProcess::spawn({ "/usr/bin/systemd-socket-activate", "--listen", socket.string(),
                                                 "--setenv=XDG_RUNTIME_DIR", "--setenv=XDG_CONFIG_HOME",
                                                 "--setenv=XDG_DATA_HOME", "--setenv=HOME", KESTROW_SERVICE_PROGRAM },
            ChildProcess::ErrorOutput::inherited);
        if (!activator || !kestrow::testing::eventually([&] { return kestrow::testing::isListening(socket.string()); }))
            return state.SkipWithError("systemd-socket-activate does not listen");
        state.ResumeTiming();

        auto client = std::make_unique<Client>();
        bool answered = client->call([](BridgeServiceProxy& proxy, auto done) { proxy.sources([done](ipc::Data) { done(); }); });

        state.PauseTiming();
        client.reset();
        activator.reset(); // the service, which took the activator's place
        std::error_code ignored;
        std::filesystem::remove(socket, ignored);
        if (!answered)
            return state.SkipWithError("no reply");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SocketActivatedFirstReply)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
