// What the Vulkan device costs: making a texture over a 4K surface (the import, the image and
// its first layout change, paid once per output session), and drawing one frame of the test
// pattern into a 1080p and a 4K surface and waiting for its completion, on the Vulkan device
// (a render pass) against the CPU device (the same pattern written by the CPU worker). Frames
// per second are the inverse of the per-frame time; items_per_second reports them directly.
// Run without validation: the layer's checks would dominate every figure.

#include "platform/gpu/CpuCommandBuffer.hpp"
#include "platform/gpu/CpuDevice.hpp"
#include "platform/gpu/CpuTexture.hpp"
#include "platform/gpu/HeadlessVulkan.hpp"
#include "platform/gpu/VulkanCommandBuffer.hpp"
#include "platform/gpu/VulkanPatternPass.hpp"
#include "platform/gpu/VulkanTexture.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/surface/TestPattern.hpp"

#include <benchmark/benchmark.h>

#include <future>

namespace kestrow::gpu {
namespace {

TextureDescriptor outputDescriptor(uint32_t width, uint32_t height)
{
    auto descriptor = TextureDescriptor::texture2DDescriptor(PixelFormat::bgra8Unorm, width, height, Mipmapped::no);
    descriptor.usage = TextureUsage::shaderRead | TextureUsage::shaderWrite | TextureUsage::renderTarget;
    return descriptor;
}

std::shared_ptr<VulkanDevice> vulkanDevice(benchmark::State& state)
{
    auto vulkan = HeadlessVulkan::create(HeadlessVulkan::Validation::off);
    auto device = vulkan ? (*vulkan)->makeDevice() : std::unexpected(vulkan.error());
    if (!device) {
        state.SkipWithError(("no Vulkan device: " + device.error().message()).c_str());
        return nullptr;
    }
    state.SetLabel((*device)->name());
    return *device;
}

void commitAndWait(CommandBuffer& buffer)
{
    std::promise<void> done;
    buffer.addCompletedHandler([&](CommandBuffer&) { done.set_value(); });
    buffer.commit();
    done.get_future().wait();
}

void vulkanTextureOver4KSurface(benchmark::State& state)
{
    auto device = vulkanDevice(state);
    if (!device)
        return;
    auto surface = *Surface::create(3840, 2160);
    (void)surface->map(); // mapped once per holder, as every holder does
    for (auto _ : state) {
        auto texture = device->newVulkanTexture(outputDescriptor(3840, 2160), surface);
        if (!texture) {
            state.SkipWithError("the device refused the surface");
            return;
        }
        benchmark::DoNotOptimize(texture);
    }
}
BENCHMARK(vulkanTextureOver4KSurface)->Unit(benchmark::kMicrosecond);

void vulkanPatternFrame(benchmark::State& state)
{
    auto device = vulkanDevice(state);
    if (!device)
        return;
    auto width = uint32_t(state.range(0));
    auto height = uint32_t(state.range(1));
    auto surface = *Surface::create(width, height);
    auto texture = device->newVulkanTexture(outputDescriptor(width, height), surface);
    auto pass = VulkanPatternPass::create(device);
    if (!texture || !pass) {
        state.SkipWithError("no texture or pattern pass");
        return;
    }
    uint32_t seed = 0;
    for (auto _ : state) {
        auto buffer = device->newVulkanCommandBuffer();
        (*pass)->encode(*buffer, texture, seed++);
        commitAndWait(*buffer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(vulkanPatternFrame)->Args({ 1920, 1080 })->Args({ 3840, 2160 })->Unit(benchmark::kMillisecond)->UseRealTime();

void cpuPatternFrame(benchmark::State& state)
{
    auto device = CpuDevice::create();
    auto width = uint32_t(state.range(0));
    auto height = uint32_t(state.range(1));
    auto surface = *Surface::create(width, height);
    auto texture = std::static_pointer_cast<CpuTexture>(device->newTexture(outputDescriptor(width, height), surface, 0));
    uint32_t seed = 0;
    for (auto _ : state) {
        auto buffer = device->newCpuCommandBuffer();
        buffer->encode([&texture, width, height, frameSeed = seed++] {
            TestPattern::fill(texture->bytes(), texture->bytesPerRow(), width, height, frameSeed);
        });
        commitAndWait(*buffer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(cpuPatternFrame)->Args({ 1920, 1080 })->Args({ 3840, 2160 })->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace kestrow::gpu
