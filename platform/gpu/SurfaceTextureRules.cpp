#include "platform/gpu/SurfaceTextureRules.hpp"

#include "platform/surface/Surface.hpp"

namespace kestrow::gpu {

bool acceptsTextureOverSurface(const TextureDescriptor& descriptor, const Surface& surface, size_t plane)
{
    bool descriptorFits = descriptor.pixelFormat == PixelFormat::bgra8Unorm && descriptor.width == surface.width()
        && descriptor.height == surface.height() && descriptor.mipmapLevelCount == 1
        && descriptor.storageMode == StorageMode::shared;
    bool surfaceIsBGRA = surface.planeCount() == 0 && surface.bytesPerElement() == 4
        && (surface.pixelFormat() == Surface::pixelFormatBGRA || surface.pixelFormat() == 0);
    // Writing through a read-only mapping would fault, so a texture that may be written needs
    // memory that may be written.
    bool accessFits = !writesTexture(descriptor.usage) || surface.isWritable();
    return plane == 0 && descriptorFits && surfaceIsBGRA && accessFits;
}

} // namespace kestrow::gpu
