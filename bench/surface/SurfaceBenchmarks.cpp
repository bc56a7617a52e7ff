// What a surface and a CPU texture cost: allocating, adopting a received descriptor, the first
// write through a fresh mapping against one through a mapping that is reused, making a texture,
// and the round trip of a CPU command buffer to its completed handler.

#include "platform/gpu/CpuCommandBuffer.hpp"
#include "platform/gpu/CpuDevice.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/system/System.hpp"

#include <benchmark/benchmark.h>

#include <future>

namespace kestrow {
namespace {

constexpr uint32_t width = 1920;
constexpr uint32_t height = 1080;

void touchEveryPage(std::span<std::byte> bytes)
{
    for (size_t offset = 0; offset < bytes.size(); offset += 4096)
        bytes[offset] = std::byte { 1 };
    benchmark::ClobberMemory();
}

void createSurface(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Surface::create(width, height));
}
BENCHMARK(createSurface);

void adoptReceivedSurface(benchmark::State& state)
{
    auto surface = *Surface::create(width, height);
    for (auto _ : state)
        benchmark::DoNotOptimize(Surface::adopt(*system::dup(surface->fd()), surface->geometry()));
}
BENCHMARK(adoptReceivedSurface);

// Each holder maps once; this is what a holder that mapped on every frame would pay per frame.
void writeThroughAFreshMapping(benchmark::State& state)
{
    auto surface = *Surface::create(width, height);
    touchEveryPage(*surface->map());
    for (auto _ : state) {
        auto holder = *Surface::adopt(*system::dup(surface->fd()), surface->geometry());
        touchEveryPage(*holder->map());
    }
}
BENCHMARK(writeThroughAFreshMapping);

void writeThroughAReusedMapping(benchmark::State& state)
{
    auto surface = *Surface::create(width, height);
    auto holder = *Surface::adopt(*system::dup(surface->fd()), surface->geometry());
    touchEveryPage(*holder->map());
    for (auto _ : state) {
        auto holder2 = *Surface::adopt(*system::dup(surface->fd()), surface->geometry());
        benchmark::DoNotOptimize(holder2);
        touchEveryPage(*holder->map());
    }
}
BENCHMARK(writeThroughAReusedMapping);

void newCpuTexture(benchmark::State& state)
{
    auto device = gpu::CpuDevice::create();
    auto surface = *Surface::create(width, height);
    auto descriptor = gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::bgra8Unorm, width, height,
        gpu::Mipmapped::no);
    for (auto _ : state)
        benchmark::DoNotOptimize(device->newTexture(descriptor, surface, 0));
}
BENCHMARK(newCpuTexture);

void cpuCommandBufferToCompletedHandler(benchmark::State& state)
{
    auto device = gpu::CpuDevice::create();
    for (auto _ : state) {
        auto buffer = device->newCpuCommandBuffer();
        std::promise<void> done;
        buffer->addCompletedHandler([&done](gpu::CommandBuffer&) { done.set_value(); });
        buffer->commit();
        done.get_future().wait();
    }
}
BENCHMARK(cpuCommandBufferToCompletedHandler);

} // namespace
} // namespace kestrow
