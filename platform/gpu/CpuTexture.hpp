#pragma once

#include "platform/system/Export.hpp"

// A CpuDevice texture: the surface's own mapped memory, row after row, bytesPerRow() apart.
// bytes() covers height() rows; pixel (x, y) is the four bytes at y * bytesPerRow() + 4 * x, in
// B, G, R, A order. The memory is writable whenever the surface is (Surface::isWritable());
// textures with shader-write or render-target usage exist only over writable surfaces. Nothing
// synchronises readers and writers, here or in other processes: the command buffer's completion
// is the only ordering.

#include "platform/gpu/Texture.hpp"

#include <cstddef>
#include <span>

namespace kestrow::gpu {

class KESTROW_EXPORT CpuTexture final : public Texture {
    friend class CpuDevice;
    struct ConstructionKey { };

public:
    CpuTexture(ConstructionKey, std::shared_ptr<Device> device, const TextureDescriptor& descriptor,
        std::shared_ptr<Surface> surface, std::span<std::byte> bytes, uint32_t bytesPerRow);

    std::span<std::byte> bytes() const { return m_bytes; }
    uint32_t bytesPerRow() const { return m_bytesPerRow; }

private:
    std::span<std::byte> m_bytes;
    uint32_t m_bytesPerRow = 0;
};

} // namespace kestrow::gpu
