#pragma once

#include "platform/system/Export.hpp"

// A texture over one plane of a shared surface. It holds its device and its surface for as long
// as it lives; everything here is fixed at creation and may be read from any thread. Devices
// derive from it to expose their own access to the pixels.

#include "platform/gpu/TextureDescriptor.hpp"

#include <cstdint>
#include <memory>

namespace kestrow {
class Surface;
}

namespace kestrow::gpu {

class Device;

class KESTROW_EXPORT Texture {
public:
    virtual ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    const std::shared_ptr<Device>& device() const { return m_device; }
    uint32_t width() const { return m_descriptor.width; }
    uint32_t height() const { return m_descriptor.height; }
    PixelFormat pixelFormat() const { return m_descriptor.pixelFormat; }
    TextureUsage usage() const { return m_descriptor.usage; }
    StorageMode storageMode() const { return m_descriptor.storageMode; }
    const std::shared_ptr<Surface>& surface() const { return m_surface; }

protected:
    Texture(std::shared_ptr<Device> device, const TextureDescriptor& descriptor, std::shared_ptr<Surface> surface);

private:
    std::shared_ptr<Device> m_device;
    TextureDescriptor m_descriptor;
    std::shared_ptr<Surface> m_surface;
};

} // namespace kestrow::gpu
