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
//   BM_LaunchToFirstReply         from starting the process to the reply to the first sources:

#include "kit/BridgeProtocol.hpp"
#include "kit/BridgeServiceProxy.hpp"
#include "platform/ipc/Connection.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace kestrow;
using namespace std::chrono_literals;

namespace {

const std::string serviceName = std::string(KESTROW_APP_GROUP) + ".kestrow-v1";

// A private user session for the service and this process, made once.
const std::filesystem::path& session()
{
    static const std::filesystem::path root = [] {
        namespace fs = std::filesystem;
        fs::path path = fs::temp_directory_path() / ("kestrow-service-bench-" + std::to_string(::getpid()));
        fs::create_directories(path / "config/kestrow/anchors");
        fs::create_directories(path / "run");
        fs::create_directories(path / "data");
        fs::permissions(path / "run", fs::perms::owner_all);
        fs::copy_file(fs::path(KESTROW_DEV_IDENTITY_DIR) / "ca.pem", path / "config/kestrow/anchors/dev.pem");
        ::setenv("XDG_RUNTIME_DIR", (path / "run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (path / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (path / "data").c_str(), 1);
        std::atexit([] { std::filesystem::remove_all(session()); });
        return path;
    }();
    return root;
}

// The service process, killed and reaped when dropped.
class Service {
public:
    Service()
    {
        session();
        char* argv[] = { const_cast<char*>(KESTROW_SERVICE_PROGRAM), nullptr };
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv, environ) != 0)
            m_pid = 0;
    }
    ~Service()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::filesystem::remove(session() / "run" / serviceName / "socket");
    }
    pid_t pid() const { return m_pid; }

    // Resident and proportional set sizes in KiB.
    std::pair<double, double> memory() const
    {
        std::ifstream rollup("/proc/" + std::to_string(m_pid) + "/smaps_rollup");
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
    pid_t m_pid = 0;
};


bool waitForSocket()
{
    auto socket = (session() / "run" / serviceName / "socket").string();
    for (int i = 0; i < 20000; ++i) {
        if (kestrow::testing::isListening(socket))
            return true;
        std::this_thread::sleep_for(100us);
    }
    return false;
}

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
        m_proxy = std::make_unique<BridgeServiceProxy>(m_connection->remoteObjectProxyWithErrorHandler([this](const Error&) {
            std::lock_guard lock(m_mutex);
            if (m_pending)
                m_pending->set_value(false);
            m_pending.reset();
        }));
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

void BM_ServicePublishRoundTrip(benchmark::State& state)
{
    Service service;
    if (!waitForSocket())
        return state.SkipWithError("the service does not listen");
    Client client;
    auto identifier = client.openOutput("Benchmark", 256);
    if (!identifier)
        return state.SkipWithError("the service refused the client (are requirement checks wired?)");
    for (auto _ : state) {
        bool answered = client.call([&](BridgeServiceProxy& proxy, auto done) {
            proxy.publishOutput(*identifier, [done](bool) { done(); });
        });
        if (!answered)
            return state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_ServicePublishRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ServicePublishChain(benchmark::State& state)
{
    constexpr int chainLength = 1000;
    Service service;
    if (!waitForSocket())
        return state.SkipWithError("the service does not listen");
    Client client;
    auto identifier = client.openOutput("Benchmark", 256);
    if (!identifier)
        return state.SkipWithError("the service refused the client (are requirement checks wired?)");
    for (auto _ : state) {
        if (!client.publishChain(*identifier, chainLength))
            return state.SkipWithError("no reply");
    }
    state.counters["roundTrip"] = benchmark::Counter(double(state.iterations()) * chainLength,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ServicePublishChain)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ServiceMemoryWithClients(benchmark::State& state)
{
    for (auto _ : state) {
        Service service;
        if (!waitForSocket())
            return state.SkipWithError("the service does not listen");
        Client first;
        if (!first.openOutput("Warm-up", 1))
            return state.SkipWithError("the service refused the client (are requirement checks wired?)");
        auto [idleRss, idlePss] = service.memory();
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 64; ++i) {
            clients.push_back(std::make_unique<Client>());
            for (int output = 0; output < 4; ++output) {
                if (!clients.back()->openOutput("Client " + std::to_string(i), 256))
                    return state.SkipWithError("an output was refused");
            }
        }
        auto [rss, pss] = service.memory();
        state.counters["idleRssKiB"] = idleRss;
        state.counters["rssKiB"] = rss;
        state.counters["pssKiB"] = pss;
        state.counters["rssPerClientKiB"] = (rss - idleRss) / 64;
        clients.clear();
    }
}
BENCHMARK(BM_ServiceMemoryWithClients)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LaunchToFirstReply(benchmark::State& state)
{
    for (auto _ : state) {
        auto service = std::make_unique<Service>();
        if (!waitForSocket())
            return state.SkipWithError("the service does not listen");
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

} // namespace

BENCHMARK_MAIN();
