/*
 * Takes over the caller's references to device and surface; on destruction the surface is released
 * before the device.
 */
#include "platform/gpu/Texture.hpp"

#include "platform/surface/Surface.hpp"

namespace kestrow::gpu {

Texture::Texture(std::shared_ptr<Device> device, const TextureDescriptor& descriptor, std::shared_ptr<Surface> surface)
    : m_device(std::move(device))
    , m_descriptor(descriptor)
    , m_surface(std::move(surface))
{
}

Texture::~Texture() = default;

} // namespace kestrow::gpu
