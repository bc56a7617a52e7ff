#pragma once

#include "platform/system/Export.hpp"

// The device that is always there: the CPU. Its textures are the mapped surfaces themselves
// (CpuTexture), and its command buffers (CpuCommandBuffer) run their encoded steps inside
// commit(), on the committing thread, then their completed handlers there. It has no thread.
// An application makes a command buffer for every frame, so they are made in slots kept for them
// (CommandBufferSlots.hpp) rather than on the heap.
//
// Every CpuDevice reports the same registryID: they all draw into the same memory with the same
// processor, so a texture made on one is as good as one made on another. It has bit 63 set (see
// Device) and spells "CPU" in its low bytes.
//
// Created with create() and shared by std::shared_ptr; usable from any thread. Command buffers
// and textures keep the device alive. The last reference may be dropped anywhere, including in
// a completed handler.

#include "platform/gpu/Device.hpp"

namespace kestrow::gpu {

class CpuCommandBuffer;
class CpuTexture;

class KESTROW_EXPORT CpuDevice final : public Device {
    struct ConstructionKey { };

public:
    static constexpr uint64_t cpuRegistryID = 0x8000'0000'0043'5055; // bit 63 | "CPU"

    static std::shared_ptr<CpuDevice> create();
    explicit CpuDevice(ConstructionKey) { }

    uint64_t registryID() const override { return cpuRegistryID; }

    // Refuses (null) a descriptor that is not a single-level BGRA8Unorm texture of the surface's
    // width and height in shared storage, a plane other than 0, a surface that is planar, not 4
    // bytes per element, or of a pixel format other than 'BGRA' or 0, a surface that cannot be
    // mapped, and writing usage (shader write, render target) over a surface that is read-only.
    std::shared_ptr<Texture> newTexture(const TextureDescriptor& descriptor, std::shared_ptr<Surface> surface,
        size_t plane) override;

    std::shared_ptr<CommandBuffer> newCommandBuffer() override;
    // The same, typed, for callers that encode CPU steps.
    std::shared_ptr<CpuCommandBuffer> newCpuCommandBuffer();
};

} // namespace kestrow::gpu
