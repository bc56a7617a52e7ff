/*
 * Passes device, descriptor and surface on to Texture and keeps a view of the mapped bytes,
 * copying no pixels.
 */
#include "platform/gpu/CpuTexture.hpp"

namespace kestrow::gpu {

CpuTexture::CpuTexture(ConstructionKey, std::shared_ptr<Device> device, const TextureDescriptor& descriptor,
    std::shared_ptr<Surface> surface, std::span<std::byte> bytes, uint32_t bytesPerRow)
    : Texture(std::move(device), descriptor, std::move(surface))
    , m_bytes(bytes)
    , m_bytesPerRow(bytesPerRow)
{
}

} // namespace kestrow::gpu
