/*
 * Builds descriptors for two-dimensional textures, leaving usage and storage mode at their
 * defaults.
 */
#include "platform/gpu/TextureDescriptor.hpp"

#include <algorithm>
#include <bit>

namespace kestrow::gpu {

TextureDescriptor TextureDescriptor::texture2DDescriptor(PixelFormat pixelFormat, uint32_t width, uint32_t height,
    Mipmapped mipmapped)
{
    TextureDescriptor descriptor;
    descriptor.pixelFormat = pixelFormat;
    descriptor.width = width;
    descriptor.height = height;
    // 640 x 480 gives bit_width(640) = 10 levels, 640 down to 1; 0 x 0 still gets one.
    if (mipmapped == Mipmapped::yes)
        descriptor.mipmapLevelCount = std::max<uint32_t>(std::bit_width(std::max(width, height)), 1);
    return descriptor;
}

} // namespace kestrow::gpu
