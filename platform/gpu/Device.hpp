#pragma once

#include "platform/system/Export.hpp"

// A GPU, or what stands in for one: it makes textures over shared surfaces and command buffers
// that run work against them.
//
// Devices are shared by std::shared_ptr and may be used from any thread. A texture and a command
// buffer keep their device alive. A device never copies a surface's pixels: when it cannot use
// the surface's memory as it is (its pitch, its format, its access), it refuses the texture.
//
// registryID says which textures a device can use: two devices with the same registryID can use
// each other's textures, two with different ones cannot. Each Vulkan device object has one of its
// own (its images belong to its VkDevice alone), with bit 63 clear; every CPU device shares one
// with bit 63 set, so the two kinds never collide. It is meaningful within one process only.

#include "platform/gpu/TextureDescriptor.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrow {
class Surface;
}

namespace kestrow::gpu {

class CommandBuffer;
class Texture;

class KESTROW_EXPORT Device : public std::enable_shared_from_this<Device> {
public:
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    virtual uint64_t registryID() const = 0;

    // A texture whose storage is the surface itself, so that what one process draws the other
    // sees without a copy. Null when the device refuses the descriptor, the surface or the plane.
    virtual std::shared_ptr<Texture> newTexture(const TextureDescriptor& descriptor, std::shared_ptr<Surface> surface,
        size_t plane) = 0;

    virtual std::shared_ptr<CommandBuffer> newCommandBuffer() = 0;

protected:
    Device() = default;
};

} // namespace kestrow::gpu
