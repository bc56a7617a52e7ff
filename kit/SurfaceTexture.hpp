#pragma once

// Kit-internal (not installed): the one way the kit makes a texture over a surface, for an
// output's drawing and an input's sampling alike.

#include "platform/gpu/Device.hpp"
#include "platform/gpu/TextureDescriptor.hpp"
#include "platform/surface/Surface.hpp"

#include <memory>
#include <utility>

namespace kestrow {

// A BGRA texture as large as the surface, over its memory, with the given usage.
inline std::shared_ptr<gpu::Texture> textureOver(const std::shared_ptr<gpu::Device>& device, std::shared_ptr<Surface> surface,
    gpu::TextureUsage usage)
{
    auto descriptor = gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::bgra8Unorm, surface->width(),
        surface->height(), gpu::Mipmapped::no);
    descriptor.usage = usage;
    descriptor.storageMode = gpu::StorageMode::shared;
    return device->newTexture(descriptor, std::move(surface), 0);
}

} // namespace kestrow
