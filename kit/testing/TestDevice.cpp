/*
 * Builds textures that add nothing to gpu::Texture but a public constructor, passing device,
 * descriptor and surface on unchecked.
 */
#include "kit/testing/TestDevice.hpp"

namespace kestrow::testing {

namespace {

class TestTexture final : public gpu::Texture {
public:
    TestTexture(std::shared_ptr<gpu::Device> device, const gpu::TextureDescriptor& descriptor,
        std::shared_ptr<Surface> surface)
        : Texture(std::move(device), descriptor, std::move(surface))
    {
    }
};

} // namespace

std::shared_ptr<TestDevice> TestDevice::create(uint64_t registryID)
{
    return std::make_shared<TestDevice>(ConstructionKey {}, registryID);
}

// The plane is ignored, so planes 0 and 1 of one surface give equivalent textures.
std::shared_ptr<gpu::Texture> TestDevice::newTexture(const gpu::TextureDescriptor& descriptor,
    std::shared_ptr<Surface> surface, size_t)
{
    ++m_texturesMade;
    // shared_from_this() needs a shared_ptr owner, which create() provides.
    return std::make_shared<TestTexture>(shared_from_this(), descriptor, std::move(surface));
}

} // namespace kestrow::testing
