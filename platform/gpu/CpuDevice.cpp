#include "platform/gpu/CpuDevice.hpp"

#include "platform/gpu/CpuCommandBuffer.hpp"
#include "platform/gpu/CpuTexture.hpp"
#include "platform/surface/Surface.hpp"

namespace kestrow::gpu {

namespace {

bool descriptorFits(const TextureDescriptor& descriptor, const Surface& surface)
{
    return descriptor.pixelFormat == PixelFormat::bgra8Unorm && descriptor.width == surface.width()
        && descriptor.height == surface.height() && descriptor.mipmapLevelCount == 1
        && descriptor.storageMode == StorageMode::shared;
}

bool surfaceIsBGRA(const Surface& surface)
{
    return surface.planeCount() == 0 && surface.bytesPerElement() == 4
        && (surface.pixelFormat() == Surface::pixelFormatBGRA || surface.pixelFormat() == 0);
}

} // namespace

std::shared_ptr<CpuDevice> CpuDevice::create()
{
    return std::make_shared<CpuDevice>(ConstructionKey {});
}

std::shared_ptr<Texture> CpuDevice::newTexture(const TextureDescriptor& descriptor, std::shared_ptr<Surface> surface,
    size_t plane)
{
    if (!surface || plane != 0 || !descriptorFits(descriptor, *surface) || !surfaceIsBGRA(*surface))
        return nullptr;
    // Writing through a read-only mapping would fault, so a texture that may be written needs
    // memory that may be written.
    if (intersects(descriptor.usage, TextureUsage::shaderWrite | TextureUsage::renderTarget) && !surface->isWritable())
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
    return std::make_shared<CpuCommandBuffer>(CpuCommandBuffer::ConstructionKey {},
        std::static_pointer_cast<CpuDevice>(shared_from_this()));
}

} // namespace kestrow::gpu
