// BridgeClient measured against the stand-in service in this process:
//   BM_InputTextureCommonPath   inputTexture while connected, with the source's texture made and
//                               its next inputSurface request outstanding: the call an application
//                               makes once per rendered frame. It must make no texture and send
//                               no message; the run fails if it does. Reports the heap
//                               allocations per call (allocs).

#include "kit/BridgeClient.hpp"
#include "kit/testing/ScriptableBridgeService.hpp"
#include "kit/testing/TestUserSession.hpp"
#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/gpu/CpuDevice.hpp"
#include "platform/surface/Surface.hpp"

#include "bench/CountedAllocations.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

using namespace kestrow;
using namespace std::chrono_literals;

namespace {

void BM_InputTextureCommonPath(benchmark::State& state)
{
    kestrow::testing::TestUserSession session(std::filesystem::path(KESTROW_DEV_IDENTITY_DIR) / "ca.pem");
    BridgeConfiguration configuration(KESTROW_APP_GROUP, KESTROW_TEAM_ID, KESTROW_SERVICE_BUNDLE_ID, std::nullopt);
    auto service = kestrow::testing::ScriptableBridgeService::create(configuration.serviceName());
    if (!service)
        return state.SkipWithError("the stand-in service cannot listen");

    // The first request is answered with a surface; every later one is held, so that a request
    // stays outstanding while the benchmark runs.
    auto surface = Surface::create(1280, 720);
    std::atomic<bool> answered = false;
    std::mutex mutex;
    std::vector<BridgeServiceProtocol::SurfaceReply> held;
    service->onInputSurface([&](const std::string&, BridgeServiceProtocol::SurfaceReply& reply) {
        if (!answered.exchange(true)) {
            reply(*surface);
            return;
        }
        std::lock_guard lock(mutex);
        held.push_back(std::move(reply));
    });

    auto client = BridgeClient::create(configuration, [] { return true; });
    auto device = gpu::CpuDevice::create();
    std::shared_ptr<gpu::Texture> texture;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(texture = client->inputTexture("source", device)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (!texture || !service->waitForMessages(BridgeServiceProtocol::inputSurfaceSelector, 2))
        return state.SkipWithError("no texture from the stand-in service");

    uint64_t before = bench::allocations.load();
    for (auto _ : state) {
        auto current = client->inputTexture("source", device);
        benchmark::DoNotOptimize(current);
    }
    state.counters["allocs"] = benchmark::Counter(double(bench::allocations.load() - before) / double(state.iterations()));

    std::this_thread::sleep_for(20ms);
    if (client->inputTexture("source", device) != texture)
        state.SkipWithError("the texture was made again");
    if (service->messages(BridgeServiceProtocol::inputSurfaceSelector).size() != 2)
        state.SkipWithError("a request was sent while one was outstanding");
    client.reset();
    service.reset();
}
BENCHMARK(BM_InputTextureCommonPath);

} // namespace

BENCHMARK_MAIN();
