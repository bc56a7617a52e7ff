#include "platform/gpu/CpuDevice.hpp"

#include "platform/gpu/CommandBufferSlots.hpp"
#include "platform/gpu/CpuCommandBuffer.hpp"
#include "platform/gpu/CpuTexture.hpp"
#include "platform/gpu/SurfaceTextureRules.hpp"
#include "platform/surface/Surface.hpp"

namespace kestrow::gpu {

std::shared_ptr<CpuDevice> CpuDevice::create()
{
    return std::make_shared<CpuDevice>(ConstructionKey {});
}

std::shared_ptr<Texture> CpuDevice::newTexture(const TextureDescriptor& descriptor, std::shared_ptr<Surface> surface,
    size_t plane)
{
    if (!surface || !acceptsTextureOverSurface(descriptor, *surface, plane))
        return nullptr;
    auto mapping = surface->map();
    if (!mapping)
        return nullptr;
    // A received surface's geometry was checked against its memory when it was adopted, so these
    // rows lie within the mapping.
    uint32_t bytesPerRow = surface->bytesPerRow();
    auto bytes = mapping->first(size_t(bytesPerRow) * surface->height());
    return std::make_shared<CpuTexture>(CpuTexture::ConstructionKey {}, shared_from_this(), descriptor,
        std::move(surface), bytes, bytesPerRow);
}

std::shared_ptr<CommandBuffer> CpuDevice::newCommandBuffer()
{
    return newCpuCommandBuffer();
}

std::shared_ptr<CpuCommandBuffer> CpuDevice::newCpuCommandBuffer()
{
    // An application makes one for every frame: its memory is one of a few kept for that.
    return std::allocate_shared<CpuCommandBuffer>(memory::SlotAllocator<CpuCommandBuffer, cpuCommandBufferSlots>(), CpuCommandBuffer::ConstructionKey {},
        std::static_pointer_cast<CpuDevice>(shared_from_this()));
}

} // namespace kestrow::gpu
