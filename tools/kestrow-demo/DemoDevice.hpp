#pragma once

// The GPU device a demo client draws and samples with: the Vulkan device when the machine has one
// (lavapipe counts), else the CPU device. It also holds what drawing takes on that device (the
// Vulkan pattern pass) and the surfaces it copies received frames into.
//
// Owned by the program's main and used from one thread at a time. Everything made on the device
// (textures, outputs, inputs) must be released before the DemoDevice is destroyed: for Vulkan,
// the destructor then waits until the Vulkan objects are torn down, since the last reference may
// be dropped on the device's completion thread and the process must not exit under it.

#include "platform/gpu/Device.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace kestrow {
class Surface;
}
namespace kestrow::gpu {
class CommandBuffer;
class CpuDevice;
class HeadlessVulkan;
class Texture;
class VulkanDevice;
class VulkanPatternPass;
}

class DemoDevice {
public:
    enum class Kind { automatic, vulkan, cpu };

    // The device of that kind; automatic falls back to the CPU when there is no Vulkan device.
    static std::expected<std::unique_ptr<DemoDevice>, std::string> open(Kind kind);
    ~DemoDevice();
    DemoDevice(const DemoDevice&) = delete;
    DemoDevice& operator=(const DemoDevice&) = delete;

    const std::shared_ptr<kestrow::gpu::Device>& device() const { return m_device; }
    // For the user: which device this is and, after a fallback, why.
    const std::string& description() const { return m_description; }

    // A new command buffer that draws test pattern frame `frame` over the whole texture, not yet
    // committed. Null when this device cannot draw into the texture.
    std::shared_ptr<kestrow::gpu::CommandBuffer> encodePattern(const std::shared_ptr<kestrow::gpu::Texture>& texture,
        uint64_t frame);

    // The texture's pixels as the device reads them, copied by the device into a surface of this
    // object's own (one per size, reused), waited for. Null when the copy failed.
    std::shared_ptr<kestrow::Surface> snapshot(const std::shared_ptr<kestrow::gpu::Texture>& texture);

    struct Target {
        std::shared_ptr<kestrow::Surface> surface;
        std::shared_ptr<kestrow::gpu::Texture> texture;
    };

private:
    DemoDevice() = default;

    const Target* target(uint32_t width, uint32_t height);

    std::shared_ptr<kestrow::gpu::HeadlessVulkan> m_vulkan;
    std::shared_ptr<kestrow::gpu::VulkanDevice> m_vulkanDevice;
    std::shared_ptr<kestrow::gpu::VulkanPatternPass> m_pass;
    std::shared_ptr<kestrow::gpu::CpuDevice> m_cpuDevice;
    std::shared_ptr<kestrow::gpu::Device> m_device;
    std::string m_description;
    std::map<std::pair<uint32_t, uint32_t>, Target> m_targets;
};
