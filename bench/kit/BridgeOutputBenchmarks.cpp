// BridgeOutput measured:
//   BM_NextFrameCommonPath      nextFrame on a ready session against the stand-in service in this
//                               process, the frame dropped unpublished: what a render loop pays
//                               per iteration. Reports the heap allocations per call (allocs) and
//                               fails when a message was sent.
//   BM_PublishedFrameCommonPath  a whole frame on the CPU device against the same stand-in, which
//                               answers every publish at once: nextFrame until the last publish's
//                               answer has come, a new command buffer, publish, commit. Reports
//                               the heap allocations per frame of the rendering thread (allocs:
//                               the frame, its buffer and handler, and the publish message that
//                               goes out inside commit) and of the whole process (processAllocs:
//                               the stand-in's side and the answer's way back as well).
//   BM_PublishedFrames/Cpu/W/H  frames published through the real service from the build's bundle,
//   BM_PublishedFrames/Vulkan/W/H  one after the other, with a frame-sharing client attached in
//                               this process: nextFrame, a trivial draw on the CPU device (or the
//                               test pattern's render pass on the Vulkan device), publish, commit,
//                               the wait for the device (blocked, as for the private image) and
//                               for the service's reply. No pixel is copied on the
//                               way, so the CPU device's rate does not depend on the size.
//   BM_PrivateImageFrames/Vulkan/W/H  the same render pass into an image in the device's own
//                               memory that nothing shares, frame after frame: the rate that
//                               publishing is held against.

#include "kit/BridgeClient.hpp"
#include "kit/BridgeOutput.hpp"
#include "kit/testing/ScriptableBridgeService.hpp"
#include "kit/testing/TestUserSession.hpp"
#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameClient.hpp"
#include "platform/gpu/CpuCommandBuffer.hpp"
#include "platform/gpu/CpuDevice.hpp"
#include "platform/gpu/HeadlessVulkan.hpp"
#include "platform/gpu/Texture.hpp"
#include "platform/gpu/VulkanCommandBuffer.hpp"
#include "platform/gpu/VulkanPatternPass.hpp"
#include "platform/gpu/VulkanTexture.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/system/testing/ChildProcess.hpp"

#include "bench/CountedAllocations.hpp"
#include "bench/ServiceSession.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <tuple>
#include <utility>
#include <thread>

using namespace kestrow;
using namespace std::chrono_literals;

// Every heap allocation of the process, and of the calling thread.
using bench::allocations;
using bench::threadAllocations;

namespace {

BridgeConfiguration configuration()
{
    return BridgeConfiguration(KESTROW_APP_GROUP, KESTROW_TEAM_ID, KESTROW_SERVICE_BUNDLE_ID, std::nullopt);
}

std::shared_ptr<BridgeOutput::Frame> waitForFrame(BridgeOutput& output, const std::shared_ptr<gpu::Device>& device,
    int64_t width, int64_t height, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto frame = output.nextFrame(device, width, height))
            return frame;
        if (std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        std::this_thread::yield();
    }
}

// The stand-in service in this process, answering every open with a surface and a receiver, and
// an output of a client of it with a session ready on the CPU device. Members go in the reverse
// order: the output and the client before the service they talk to.
struct StandInOutput {
    static constexpr int64_t width = 1280, height = 720;

    // Empty (no output) after a failure, which error names.
    StandInOutput()
    {
        service = kestrow::testing::ScriptableBridgeService::create(configuration().serviceName());
        if (!service) {
            error = "the stand-in service cannot listen";
            return;
        }
        service->onOpenOutput([](const std::string&, int64_t width, int64_t height,
                                  BridgeServiceProtocol::OpenOutputReply& reply) {
            reply("OUTPUT", *Surface::create(uint32_t(width), uint32_t(height)), true);
        });
        client = BridgeClient::create(configuration(), [] { return true; });
        output = client->makeOutput("Benchmark");
        if (!waitForFrame(*output, device, width, height, 10s)) {
            error = "no frame from the stand-in service";
            output.reset();
        }
    }

    kestrow::testing::TestUserSession session { std::filesystem::path(KESTROW_DEV_IDENTITY_DIR) / "ca.pem" };
    std::unique_ptr<kestrow::testing::ScriptableBridgeService> service;
    std::shared_ptr<BridgeClient> client;
    std::shared_ptr<gpu::CpuDevice> device = gpu::CpuDevice::create();
    std::shared_ptr<BridgeOutput> output;
    const char* error = nullptr;
};

void BM_NextFrameCommonPath(benchmark::State& state)
{
    StandInOutput standIn;
    if (!standIn.output)
        return state.SkipWithError(standIn.error);

    uint64_t before = allocations.load();
    for (auto _ : state) {
        auto frame = standIn.output->nextFrame(standIn.device, standIn.width, standIn.height);
        benchmark::DoNotOptimize(frame);
    }
    state.counters["allocs"] = benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));

    // A marker through the same connection: everything sent before it has arrived.
    standIn.client->stopInput("marker");
    standIn.service->waitForMessages(BridgeServiceProtocol::stopInputSelector, 1);
    if (standIn.service->messages().size() != 2)
        state.SkipWithError("the common path sent a message");
}
BENCHMARK(BM_NextFrameCommonPath);

void BM_PublishedFrameCommonPath(benchmark::State& state)
{
    StandInOutput standIn;
    if (!standIn.output)
        return state.SkipWithError(standIn.error);
    standIn.service->onPublishOutput([](const std::string&, BridgeServiceProtocol::HasClientsReply& reply) { reply(true); });
    auto& output = *standIn.output;

    uint64_t before = allocations.load();
    uint64_t threadBefore = threadAllocations;
    for (auto _ : state) {
        auto frame = waitForFrame(output, standIn.device, standIn.width, standIn.height, 10s);
        if (!frame)
            return state.SkipWithError("the stand-in stopped answering");
        auto buffer = standIn.device->newCpuCommandBuffer();
        frame->publish(buffer);
        buffer->commit();
    }
    auto frames = double(state.iterations());
    state.counters["allocs"] = benchmark::Counter(double(threadAllocations - threadBefore) / frames);
    state.counters["processAllocs"] = benchmark::Counter(double(allocations.load() - before) / frames);
    // The last publish answered, so that the stand-in goes with no frame on its way.
    waitForFrame(output, standIn.device, standIn.width, standIn.height, 10s);
}
BENCHMARK(BM_PublishedFrameCommonPath);

enum class DeviceKind { cpu, vulkan };

// The service from the build's bundle in a private session, and a frame-sharing client of this
// process attached to an output's server so that the service reports a receiver.
class ServiceSession {
public:
    ServiceSession()
        : m_service(bench::startService(kestrow::testing::ChildProcess::ErrorOutput::captured))
    {
    }
    ~ServiceSession()
    {
        if (m_receiver)
            m_receiver->stop();
    }

    bool started() const { return m_service != nullptr; }

    bool attach(const std::string& name, std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto servers = framesharing::Directory::servers()) {
                for (const auto& description : *servers) {
                    if (framesharing::stringEntry(description, framesharing::serverNameKey) != name)
                        continue;
                    if (auto client = framesharing::FrameClient::create(description)) {
                        m_receiver = *client;
                        return true;
                    }
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    bench::PrivateSession m_session;
    std::unique_ptr<kestrow::testing::ChildProcess> m_service;
    std::shared_ptr<framesharing::FrameClient> m_receiver;
};

// A Vulkan device (without validation, whose checks would dominate every figure) and the test
// pattern's render pass on it; both null when there is none.
std::pair<std::shared_ptr<gpu::VulkanDevice>, std::shared_ptr<gpu::VulkanPatternPass>> vulkanPatternPass()
{
    auto vulkan = gpu::HeadlessVulkan::create(gpu::HeadlessVulkan::Validation::off);
    auto device = vulkan ? (*vulkan)->makeDevice() : std::unexpected(vulkan.error());
    if (!device)
        return {};
    auto pass = gpu::VulkanPatternPass::create(*device);
    if (!pass)
        return {};
    return { *device, *pass };
}

void BM_PublishedFrames(benchmark::State& state, DeviceKind kind)
{
    auto width = state.range(0), height = state.range(1);
    ServiceSession session;
    if (!session.started())
        return state.SkipWithError("the service does not start");

    std::shared_ptr<gpu::VulkanDevice> vulkanDevice;
    std::shared_ptr<gpu::VulkanPatternPass> pass;
    std::shared_ptr<gpu::CpuDevice> cpu;
    std::shared_ptr<gpu::Device> device;
    if (kind == DeviceKind::vulkan) {
        std::tie(vulkanDevice, pass) = vulkanPatternPass();
        if (!pass)
            return state.SkipWithError("no Vulkan device");
        device = vulkanDevice;
    } else {
        cpu = gpu::CpuDevice::create();
        device = cpu;
    }

    auto client = BridgeClient::create(configuration(), [] { return true; });
    auto output = client->makeOutput("Benchmark");
    // The first call opens the output once the service listens; then a receiver attaches.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!session.attach("Benchmark", 100ms) && std::chrono::steady_clock::now() < deadline)
        output->nextFrame(device, width, height);
    if (!waitForFrame(*output, device, width, height, 20s))
        return state.SkipWithError("no frame through the service");

    uint32_t seed = 0;
    for (auto _ : state) {
        auto frame = waitForFrame(*output, device, width, height, 10s);
        if (!frame)
            return state.SkipWithError("the service stopped answering");
        std::shared_ptr<gpu::CommandBuffer> buffer;
        if (kind == DeviceKind::vulkan) {
            auto vulkanBuffer = vulkanDevice->newVulkanCommandBuffer();
            pass->encode(*vulkanBuffer, std::static_pointer_cast<gpu::VulkanTexture>(frame->texture()), ++seed);
            buffer = vulkanBuffer;
        } else {
            auto cpuBuffer = cpu->newCpuCommandBuffer();
            // One pixel, so that what is measured is the way to the service and back.
            cpuBuffer->encode([surface = frame->texture()->surface(), value = std::byte(++seed)] {
                (*surface->map())[0] = value;
            });
            buffer = cpuBuffer;
        }
        // Waited for as the private image's frames are, blocked rather than polling the output:
        // on a software device a thread that polls takes its CPU from the renderer's threads.
        std::promise<void> rendered;
        buffer->addCompletedHandler([&rendered](gpu::CommandBuffer&) { rendered.set_value(); });
        frame->publish(buffer);
        buffer->commit();
        rendered.get_future().wait();
    }
    // The last frame's reply, so that the next run starts from a ready session.
    waitForFrame(*output, device, width, height, 10s);
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    output.reset();
    client.reset();
}

// The same pattern pass, frame after frame, into an image of the device's own that nothing shares:
// the rate that BM_PublishedFrames/Vulkan holds itself against.
void BM_PrivateImageFrames(benchmark::State& state)
{
    auto width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
    auto [device, pass] = vulkanPatternPass();
    auto descriptor = gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::bgra8Unorm, width, height, gpu::Mipmapped::no);
    descriptor.usage = gpu::TextureUsage::shaderRead | gpu::TextureUsage::renderTarget;
    auto texture = device ? gpu::VulkanTexture::createPrivate(device, descriptor) : nullptr;
    if (!pass || !texture)
        return state.SkipWithError("no Vulkan device or private image");
    uint32_t seed = 0;
    for (auto _ : state) {
        std::promise<void> done;
        auto buffer = device->newVulkanCommandBuffer();
        pass->encode(*buffer, texture, ++seed);
        buffer->addCompletedHandler([&done](gpu::CommandBuffer&) { done.set_value(); });
        buffer->commit();
        done.get_future().wait();
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PrivateImageFrames)->Name("BM_PrivateImageFrames/Vulkan")
    ->Args({ 1920, 1080 })->Args({ 3840, 2160 })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PublishedFrames, Cpu, DeviceKind::cpu)
    ->Args({ 1920, 1080 })->Args({ 3840, 2160 })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PublishedFrames, Vulkan, DeviceKind::vulkan)
    ->Args({ 1920, 1080 })->Args({ 3840, 2160 })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
