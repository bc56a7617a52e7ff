#pragma once

// A VulkanDevice texture: a linear VK_FORMAT_B8G8R8A8_UNORM VkImage whose memory is the
// surface's own shared mapping, imported with VK_EXT_external_memory_host. Nothing is copied:
// what the GPU writes lands in the memfd, and what another process wrote is what the GPU reads.
//
// Made only when the surface's memory fits the image as it is:
// - the mapping's address is a multiple of the driver's minImportedHostPointerAlignment, and the
//   import (the mapping rounded down to that alignment) covers the image's memory requirements;
// - the image's row pitch is the surface's bytesPerRow. The driver's own linear layout is tried
//   first (lavapipe: align(width * 4, 64), needing bytesPerRow * align(height, 4) bytes, which is
//   the geometry Surface::create makes); where the device enabled
//   VK_EXT_image_drm_format_modifier, an explicit linear layout with the surface's pitch is
//   tried next.
// Otherwise the device refuses (VulkanDevice::newTexture returns null); it never copies.
//
// Layout: the image is in VK_IMAGE_LAYOUT_GENERAL from creation on (the device transitions it
// once, before returning it). Work recorded against it starts and ends in GENERAL, so any
// command buffer may use it without knowing what came before.
//
// Ownership: the texture holds its device and its surface (and with it the mapping the image
// lives in) for as long as it lives. A command buffer that uses it must keep it alive until it
// has finished (VulkanCommandBuffer::useTexture). The handles are fixed at creation and may be
// read from any thread.

#include "platform/gpu/Texture.hpp"
#include "platform/gpu/VulkanHandle.hpp"

#include <vulkan/vulkan.h>

#include <memory>

namespace kestrow::gpu {

class VulkanDevice;

class VulkanTexture final : public Texture {
    struct ConstructionKey { };

public:
    static constexpr VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
    static constexpr VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL;

    // Null when the device refuses (see above, and acceptsTextureOverSurface).
    static std::shared_ptr<VulkanTexture> create(std::shared_ptr<VulkanDevice> device,
        const TextureDescriptor& descriptor, std::shared_ptr<Surface> surface);

    // An optimally tiled image in the device's own memory, over no surface: what a renderer draws
    // into when it shares nothing, to hold the cost of sharing against. bytesPerRow() is 0 (the
    // layout is the driver's). Null when the device cannot make one.
    static std::shared_ptr<VulkanTexture> createPrivate(std::shared_ptr<VulkanDevice> device,
        const TextureDescriptor& descriptor);

    struct Parts {
        VulkanHandle<VkDeviceMemory> memory;
        VulkanHandle<VkImage> image;
        VulkanHandle<VkImageView> view;
        VkImageUsageFlags imageUsage = 0;
        uint32_t bytesPerRow = 0;
    };
    VulkanTexture(ConstructionKey, std::shared_ptr<VulkanDevice> device, const TextureDescriptor& descriptor,
        std::shared_ptr<Surface> surface, Parts parts);
    ~VulkanTexture() override;

    const std::shared_ptr<VulkanDevice>& vulkanDevice() const { return m_vulkanDevice; }
    VkImage image() const { return m_parts.image.get(); }
    VkImageView imageView() const { return m_parts.view.get(); }
    // What the image may be used for: sampled and transfer source always; storage, colour
    // attachment and transfer destination when the descriptor's usage writes.
    VkImageUsageFlags imageUsage() const { return m_parts.imageUsage; }
    uint32_t bytesPerRow() const { return m_parts.bytesPerRow; }

private:
    std::shared_ptr<VulkanDevice> m_vulkanDevice;
    // Declared so that the view and image go before the memory they live in.
    Parts m_parts;
};

} // namespace kestrow::gpu
