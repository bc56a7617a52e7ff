// What frame sharing costs: the latency from a publish to the client's new-frame hook (median
// and 99th percentile), how many frames a server publishes per second to an attached client, the
// same two at 64x64 and at 8192x8192 (no pixel is copied, so the size must not matter), and one
// directory listing with 10 and with 1,000 live servers.
//
// Server and client live in this one process but talk over the real per-server socket, through
// the same thread hop as between two processes. The directory is a private one on tmpfs, as a
// runtime directory is.

#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/FrameServer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace kestrow::framesharing {
namespace {

using Clock = std::chrono::steady_clock;

void usePrivateDirectory()
{
    static const bool done = [] {
        // A runtime directory is a tmpfs (/run/user/<uid>); /dev/shm is the nearest stand-in.
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "kestrow-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
        return true;
    }();
    (void)done;
}

struct Pair {
    std::shared_ptr<FrameServer> server;
    std::shared_ptr<FrameClient> client;
};

Pair attachedPair(uint32_t side, FrameClient::NewFrameHandler handler)
{
    usePrivateDirectory();
    auto server = FrameServer::create("bench");
    if (!server || !(*server)->surfaceWithWidth(side, side))
        std::abort();
    auto client = FrameClient::create((*server)->description(), {}, std::move(handler));
    if (!client)
        std::abort();
    while (!(*server)->hasClients())
        std::this_thread::yield();
    return { *server, *client };
}

void publishToNewFrameHook(benchmark::State& state)
{
    std::atomic<uint64_t> hookFrame = 0;
    std::atomic<int64_t> hookTime = 0;
    auto pair = attachedPair(uint32_t(state.range(0)), [&](FrameClient& client) {
        hookTime.store(Clock::now().time_since_epoch().count());
        hookFrame.store(client.newestFrameNumber());
        hookFrame.notify_one();
    });
    std::vector<double> microseconds;
    uint64_t frame = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        pair.server->publish();
        ++frame;
        for (auto seen = hookFrame.load(); seen < frame; seen = hookFrame.load())
            hookFrame.wait(seen);
        microseconds.push_back(double(hookTime.load() - start.time_since_epoch().count()) / 1000.0);
    }
    std::ranges::sort(microseconds);
    state.counters["median_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[std::min(microseconds.size() - 1, microseconds.size() * 99 / 100)];
}
BENCHMARK(publishToNewFrameHook)->Arg(64)->Arg(8192)->UseRealTime();

// The server's side alone: the client's notices are coalesced, so the server never waits.
void publishedFramesPerSecond(benchmark::State& state)
{
    auto pair = attachedPair(uint32_t(state.range(0)), nullptr);
    for (auto _ : state)
        pair.server->publish();
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(publishedFramesPerSecond)->Arg(64)->Arg(8192)->UseRealTime();

void listServers(benchmark::State& state)
{
    usePrivateDirectory();
    std::vector<std::shared_ptr<FrameServer>> servers;
    for (int64_t i = 0; i < state.range(0); ++i) {
        auto server = FrameServer::create("server " + std::to_string(i));
        if (!server)
            std::abort();
        servers.push_back(*server);
    }
    for (auto _ : state) {
        auto listed = Directory::servers();
        if (!listed || listed->size() != servers.size())
            std::abort();
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(listServers)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace kestrow::framesharing
