// What a message costs: round trips through a proxy against raw AF_UNIX ping-pong of the same size,
// a surface in the reply at two very different sizes, one-way throughput, and the memory an idle
// connection holds. Client and service run in this process, each connection on its own thread, so
// every round trip pays the same two wake-ups as between two processes.
//
// Every heap allocation of the process is counted, and the round trips and one-way messages report
// how many each message took (both ends together), so that the steady state shows as 0.
//
// BM_ProxyRoundTripViaMainQueue is a service's shape: each request is answered from another queue
// (its main queue). With a thread per connection that hand-off wakes another thread both ways;
// with the connections on the main queue's loop it costs no wake-up.

#include "platform/dispatch/QueueThread.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/Connection.hpp"
#include "platform/ipc/ExportedObject.hpp"
#include "platform/ipc/Listener.hpp"
#include "platform/system/System.hpp"

#include "bench/CountedAllocations.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <unistd.h>

using namespace kestrow;

using bench::allocations;

namespace {

// Allocations per message from here to the end of the benchmark's loop.
class AllocationCount {
public:
    void report(benchmark::State& state, double messages) const
    {
        state.counters["allocsPerMessage"] = double(allocations.load() - m_start) / messages;
    }

private:
    uint64_t m_start = allocations.load();
};

constexpr const char* serviceName = "org.kestrow.bench-v1";
constexpr int chainLength = 1000;

enum BenchMethod : size_t {
    ping,    // (string) -> (string)
    surface, // () -> (surface)
    oneWay,  // (data)
    count,   // () -> (integer)
};

ipc::Interface benchInterface()
{
    using ipc::ValueType;
    using V = std::vector<ValueType>;
    ipc::Interface interface({
        { "ping:reply:", V { ValueType::string }, V { ValueType::string } },
        { "surface:", V {}, V { ValueType::surface } },
        { "oneWay:", V { ValueType::data }, std::nullopt },
        { "count:", V {}, V { ValueType::integer } },
    });
    interface.setClasses({ ipc::ValueClass::surface }, "surface:", 0, ipc::OfReply::yes);
    return interface;
}

class BenchService final : public ipc::ExportedObject {
public:
    void invoke(size_t methodIndex, ipc::Values arguments, ipc::Reply reply) override
    {
        switch (methodIndex) {
        case ping:
            if (handOff)
                handOff->async([reply = std::move(reply), arguments = std::move(arguments)]() mutable { reply(std::move(arguments)); });
            else
                reply(std::move(arguments));
            break;
        case surface:
            reply.send(surfaceToSend);
            break;
        case oneWay:
            received.fetch_add(1, std::memory_order_relaxed);
            break;
        case count:
            reply.send(static_cast<int64_t>(received.load()));
            break;
        }
    }

    std::shared_ptr<Surface> surfaceToSend;
    std::shared_ptr<dispatch::Queue> handOff; // answers ping from there when set
    std::atomic<int64_t> received { 0 };
};

// Where the service's connections run.
enum class ServiceLoop {
    threadPerConnection,
    sharedWithMainQueue,
};

// A serial queue that stands in for a service's main queue, served by a thread of its own; with
// ServiceLoop::sharedWithMainQueue the listener and its connections run on the same loop.
struct MainQueueStandIn {
    MainQueueStandIn()
    {
        loop = *dispatch::EventLoop::create();
        queue = dispatch::SerialQueue::createOnLoop(loop);
        thread = std::thread([loop = loop] { loop->run(); });
    }
    ~MainQueueStandIn()
    {
        loop->close();
        thread.join();
    }
    std::shared_ptr<dispatch::EventLoop> loop;
    std::shared_ptr<dispatch::SerialQueue> queue;
    std::thread thread;
};

class BenchDelegate final : public ipc::ListenerDelegate {
public:
    bool shouldAcceptNewConnection(std::shared_ptr<ipc::Connection> connection) override
    {
        connection->setExportedInterface(benchInterface());
        connection->setExportedObject(service);
        connection->resume();
        std::lock_guard lock(mutex);
        connections.push_back(connection);
        return true;
    }
    bool allEnded()
    {
        std::lock_guard lock(mutex);
        return std::ranges::all_of(connections, [](auto& connection) { return connection.expired(); });
    }
    std::shared_ptr<BenchService> service = std::make_shared<BenchService>();
    std::mutex mutex;
    std::vector<std::weak_ptr<ipc::Connection>> connections;
};

// A runtime directory, a listening service and one client connection, for one benchmark.
struct Fixture {
    explicit Fixture(ServiceLoop where = ServiceLoop::threadPerConnection)
    {
        char pattern[] = "/tmp/kestrow-bench-XXXXXX";
        directory = ::mkdtemp(pattern);
        ::setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
        listener = *ipc::Listener::create(serviceName, where == ServiceLoop::sharedWithMainQueue ? main.loop : nullptr);
        listener->setDelegate(delegate);
        listener->resume();
        client = connectClient();
        proxy = client->remoteObjectProxyWithErrorHandler([](const Error&) { std::abort(); });
    }
    ~Fixture()
    {
        client->invalidate();
        listener->invalidate();
        proxy.reset();
        client.reset();
        listener.reset();
        // Connections on the shared loop end there: it serves until they have.
        while (dispatch::liveQueueThreads() > 0 || !delegate->allEnded())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::filesystem::remove_all(directory);
    }
    static std::shared_ptr<ipc::Connection> connectClient()
    {
        auto connection = *ipc::Connection::createForService(serviceName);
        connection->setRemoteObjectInterface(benchInterface());
        connection->resume();
        return connection;
    }

    std::string directory;
    MainQueueStandIn main;
    std::shared_ptr<BenchDelegate> delegate = std::make_shared<BenchDelegate>();
    std::shared_ptr<ipc::Listener> listener;
    std::shared_ptr<ipc::Connection> client;
    std::shared_ptr<ipc::RemoteProxy> proxy;
};

// Each reply handler sends the next request, so only one message is ever in flight.
void runChain(ipc::RemoteProxy& proxy, size_t method, ipc::Values arguments, int length)
{
    std::promise<void> done;
    std::function<void(int)> step = [&](int remaining) {
        proxy.send(method, arguments, [&, remaining](ipc::Values reply) {
            benchmark::DoNotOptimize(reply);
            if (remaining == 1)
                done.set_value();
            else
                step(remaining - 1);
        });
    };
    step(length);
    done.get_future().wait();
}

void setRoundTripCounter(benchmark::State& state)
{
    state.counters["roundTrip"] = benchmark::Counter(double(state.iterations()) * chainLength,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The size of the proxy's ping on the wire: header, tag, length and text.
constexpr size_t pingText = 16;
constexpr size_t pingWireSize = sizeof(ipc::FrameHeader) + 1 + 4 + pingText;

void BM_RawUnixPingPong(benchmark::State& state)
{
    auto created = system::socketpair(AF_UNIX, SOCK_STREAM, 0);
    if (!created)
        std::abort();
    auto pair = std::move(*created);
    std::thread echo([fd = pair.second.get()] {
        std::byte buffer[pingWireSize];
        for (;;) {
            size_t got = 0;
            while (got < sizeof buffer) {
                auto n = ::read(fd, buffer + got, sizeof buffer - got);
                if (n <= 0)
                    return;
                got += static_cast<size_t>(n);
            }
            if (::write(fd, buffer, sizeof buffer) != static_cast<ssize_t>(sizeof buffer))
                return;
        }
    });
    std::byte message[pingWireSize] {};
    for (auto _ : state) {
        for (int i = 0; i < chainLength; ++i) {
            if (::write(pair.first.get(), message, sizeof message) != static_cast<ssize_t>(sizeof message))
                std::abort();
            size_t got = 0;
            while (got < sizeof message) {
                auto n = ::read(pair.first.get(), message + got, sizeof message - got);
                if (n <= 0)
                    std::abort();
                got += static_cast<size_t>(n);
            }
        }
    }
    ::shutdown(pair.first.get(), SHUT_RDWR);
    echo.join();
    setRoundTripCounter(state);
}
BENCHMARK(BM_RawUnixPingPong)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProxyRoundTrip(benchmark::State& state)
{
    Fixture fixture;
    auto arguments = ipc::pack(std::string(pingText, 'p'));
    runChain(*fixture.proxy, ping, arguments, 10); // connected and warm
    AllocationCount counted;
    for (auto _ : state)
        runChain(*fixture.proxy, ping, arguments, chainLength);
    counted.report(state, double(state.iterations()) * chainLength);
    setRoundTripCounter(state);
}
BENCHMARK(BM_ProxyRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProxyRoundTripViaMainQueue(benchmark::State& state)
{
    auto where = static_cast<ServiceLoop>(state.range(0));
    Fixture fixture(where);
    fixture.delegate->service->handOff = fixture.main.queue;
    auto arguments = ipc::pack(std::string(pingText, 'p'));
    runChain(*fixture.proxy, ping, arguments, 10);
    for (auto _ : state)
        runChain(*fixture.proxy, ping, arguments, chainLength);
    setRoundTripCounter(state);
    state.SetLabel(where == ServiceLoop::sharedWithMainQueue ? "connections on the main loop" : "thread per connection");
}
BENCHMARK(BM_ProxyRoundTripViaMainQueue)
    ->Arg(int(ServiceLoop::threadPerConnection))
    ->Arg(int(ServiceLoop::sharedWithMainQueue))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ProxyRoundTripWithSurface(benchmark::State& state)
{
    Fixture fixture;
    auto side = static_cast<uint32_t>(state.range(0));
    fixture.delegate->service->surfaceToSend = *Surface::create(side, side);
    runChain(*fixture.proxy, surface, {}, 10);
    for (auto _ : state)
        runChain(*fixture.proxy, surface, {}, chainLength);
    setRoundTripCounter(state);
}
BENCHMARK(BM_ProxyRoundTripWithSurface)->Arg(64)->Arg(8192)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneWayMessages(benchmark::State& state)
{
    Fixture fixture;
    constexpr int batch = 10000;
    auto arguments = ipc::pack(ipc::Data(64));
    runChain(*fixture.proxy, count, {}, 1);
    int64_t sent = 0;
    AllocationCount counted;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            fixture.proxy->send(oneWay, arguments);
        sent += batch;
        // A round trip behind them: all have been delivered when it returns.
        std::promise<int64_t> received;
        fixture.proxy->send(count, {}, ipc::replyHandler<int64_t>([&](int64_t value) { received.set_value(value); }));
        if (received.get_future().get() != sent)
            std::abort();
    }
    counted.report(state, double(sent));
    state.counters["messages"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneWayMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_IdleConnectionMemory(benchmark::State& state)
{
    Fixture fixture;
    constexpr int connections = 200;
    double perConnection = 0;
    for (auto _ : state) {
        std::vector<std::shared_ptr<ipc::Connection>> idle;
        auto before = residentBytes();
        for (int i = 0; i < connections; ++i) {
            idle.push_back(Fixture::connectClient());
            auto proxy = idle.back()->remoteObjectProxyWithErrorHandler([](const Error&) { std::abort(); });
            runChain(*proxy, ping, ipc::pack(std::string("x")), 1); // both ends established and idle
        }
        auto after = residentBytes();
        // Each connection has two ends here (client and service), each with its thread.
        perConnection = double(after - before) / connections;
        for (auto& connection : idle)
            connection->invalidate();
    }
    state.counters["bytesPerConnectionBothEnds"] = perConnection;
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
