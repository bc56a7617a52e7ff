#pragma once

// A GPU device for the kit's tests: it reports the registryID it was given and makes a texture
// over any surface it is handed, so that what a test sees refused was refused by the kit itself,
// not by the device. It counts the textures it has made. Usable from any thread.

#include "platform/gpu/Device.hpp"
#include "platform/gpu/Texture.hpp"

#include <atomic>

namespace kestrow::testing {

class TestDevice final : public gpu::Device {
    struct ConstructionKey { };

public:
    static std::shared_ptr<TestDevice> create(uint64_t registryID);
    TestDevice(ConstructionKey, uint64_t registryID) : m_registryID(registryID) { }

    uint64_t registryID() const override { return m_registryID; }
    std::shared_ptr<gpu::Texture> newTexture(const gpu::TextureDescriptor& descriptor, std::shared_ptr<Surface> surface,
        size_t plane) override;
    // The tests make no command buffers on it: null.
    std::shared_ptr<gpu::CommandBuffer> newCommandBuffer() override { return nullptr; }

    size_t texturesMade() const { return m_texturesMade.load(); }

private:
    const uint64_t m_registryID;
    std::atomic<size_t> m_texturesMade { 0 };
};

} // namespace kestrow::testing
