#pragma once

// The rules every device applies before it makes a texture over a surface, so that the CPU and
// the Vulkan device accept and refuse the same descriptors and surfaces. A device may refuse more
// (a pitch or an alignment it cannot use), never less.

#include "platform/gpu/TextureDescriptor.hpp"

#include <cstddef>

namespace kestrow {
class Surface;
}

namespace kestrow::gpu {

// True for a single-level BGRA8Unorm descriptor of the surface's own width and height in shared
// storage, over plane 0 of a non-planar surface of 4 bytes per element whose pixel format is
// 'BGRA' or 0, and, when the usage may write (shader write, render target), a writable surface.
bool acceptsTextureOverSurface(const TextureDescriptor& descriptor, const Surface& surface, size_t plane);

// Whether the usage lets the device write into the texture.
constexpr bool writesTexture(TextureUsage usage)
{
    return intersects(usage, TextureUsage::shaderWrite | TextureUsage::renderTarget);
}

} // namespace kestrow::gpu
