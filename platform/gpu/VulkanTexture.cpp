/*
 * Makes textures in two ways: create() lays an image over the memory a Surface maps, and
 * createPrivate() gives an image new memory of its own. For a surface, the pointer's memory types
 * are queried first, then placeImage looks for an image whose layout equals the surface's, and
 * only then is the memory imported. Both ways bind the memory, make a view and run
 * enterGeneralLayout before the texture object exists. The helpers report failure as an empty
 * handle, an empty optional or false, and the caller turns that into nullptr without the cause.
 */
#include "platform/gpu/VulkanTexture.hpp"

#include "platform/gpu/CreateVulkanHandle.hpp"
#include "platform/gpu/SurfaceTextureRules.hpp"
#include "platform/gpu/VulkanDevice.hpp"
#include "platform/surface/Surface.hpp"

#include <bit>
#include <optional>

namespace kestrow::gpu {

namespace {

// The support query, the image, the pointer query and the import all name this handle type, and
// they have to agree.
constexpr auto hostAllocation = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
constexpr uint64_t linearModifier = 0; // DRM_FORMAT_MOD_LINEAR

// With driverChosen the driver computes the row pitch of a linear image, which fits only if it
// happens to equal the surface's. With explicitSurfacePitch the surface's pitch is dictated
// through DRM format modifier tiling.
enum class Pitch { driverChosen, explicitSurfacePitch };

// The same for the support query and the image, so that the answer is about the image made.
VkImageTiling tilingFor(Pitch pitch)
{
    return pitch == Pitch::explicitSurfacePitch ? VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT : VK_IMAGE_TILING_LINEAR;
}

// The result goes into image creation, is checked by the support query for surface textures, and
// is kept in parts.imageUsage.
VkImageUsageFlags imageUsageFor(TextureUsage usage)
{
    // Sampling and copying out only read, so they are granted whatever the descriptor asks.
    VkImageUsageFlags flags = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    // Write access only where the descriptor asks for it: a texture over a read-only surface
    // must give the GPU no way to write into a read-only mapping.
    if (contains(usage, TextureUsage::shaderWrite))
        flags |= VK_IMAGE_USAGE_STORAGE_BIT;
    if (contains(usage, TextureUsage::renderTarget))
        flags |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // Copying into the image is a write as well, so it follows the same rule as storage access.
    if (writesTexture(usage))
        flags |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    return flags;
}

// Whether the driver can make such an image, of this size, over imported host memory.
bool driverSupports(const VulkanDevice& device, VkImageUsageFlags usage, Pitch pitch, uint32_t width, uint32_t height)
{
    // Chained in only for the explicit pitch, where the query must say which modifier it means;
    // modifier and sharing mode match what makeImage uses.
    VkPhysicalDeviceImageDrmFormatModifierInfoEXT modifierInfo {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_DRM_FORMAT_MODIFIER_INFO_EXT,
        .drmFormatModifier = linearModifier,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
    VkPhysicalDeviceExternalImageFormatInfo externalInfo {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO,
        .pNext = pitch == Pitch::explicitSurfacePitch ? &modifierInfo : nullptr,
        .handleType = hostAllocation,
    };
    VkPhysicalDeviceImageFormatInfo2 formatInfo {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2,
        .pNext = &externalInfo,
        .format = VulkanTexture::format,
        .type = VK_IMAGE_TYPE_2D,
        .tiling = tilingFor(pitch),
        .usage = usage,
    };
    // Filled in by the driver through the pNext chain of properties; it holds the flag that says
    // whether import is possible.
    VkExternalImageFormatProperties externalProperties { .sType = VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES };
    VkImageFormatProperties2 properties { .sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2, .pNext = &externalProperties };
    const auto& vk = device.functions();
    // An unsupported combination is reported as an error code here, so any failure simply counts
    // as no.
    if (vk.vkGetPhysicalDeviceImageFormatProperties2(device.handles().physicalDevice, &formatInfo, &properties) != VK_SUCCESS)
        return false;
    const auto& limits = properties.imageFormatProperties;
    // Both sides must fit: with a maximum of 4096 by 4096, a 5000 by 100 surface is refused. The
    // importable bit is checked separately, since a format can be supported without it.
    return limits.maxExtent.width >= width && limits.maxExtent.height >= height
        && (externalProperties.externalMemoryProperties.externalMemoryFeatures & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT);
}

VulkanHandle<VkImage> makeImage(const VulkanDevice& device, VkImageUsageFlags usage, Pitch pitch, const Surface& surface)
{
    // Only the pitch carries information. Vulkan requires size to be 0 here, and the array and
    // depth pitches to be 0 for an image with one layer and a depth of one.
    VkSubresourceLayout planeLayout { .offset = 0, .size = 0, .rowPitch = surface.bytesPerRow(), .arrayPitch = 0, .depthPitch = 0 };
    VkImageDrmFormatModifierExplicitCreateInfoEXT explicitInfo {
        .sType = VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT,
        .drmFormatModifier = linearModifier,
        .drmFormatModifierPlaneCount = 1,
        .pPlaneLayouts = &planeLayout,
    };
    // The handle type is declared for both pitches, because an image may be bound to imported
    // memory only if it was created for that type.
    VkExternalMemoryImageCreateInfo externalInfo {
        .sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO,
        .pNext = pitch == Pitch::explicitSurfacePitch ? &explicitInfo : nullptr,
        .handleTypes = hostAllocation,
    };
    VkImageCreateInfo imageInfo {
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .pNext = &externalInfo,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = VulkanTexture::format,
        .extent = { surface.width(), surface.height(), 1 },
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = tilingFor(pitch),
        .usage = usage,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        // Required for images over external memory; the image is moved to GENERAL before use.
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    const auto& vk = device.functions();
    return createVulkanHandle("vkCreateImage", device.vkDevice(), vk.vkCreateImage, imageInfo, vk.vkDestroyImage)
        .value_or(VulkanHandle<VkImage>());
}

// An image that matches the surface but has no memory bound yet, with the memory type the import
// must use.
struct PlacedImage {
    VulkanHandle<VkImage> image;
    uint32_t memoryTypeIndex = 0;
    uint32_t bytesPerRow = 0;
};

// The image laid out over the surface's memory exactly as the surface is, or none.
std::optional<PlacedImage> placeImage(const VulkanDevice& device, VkImageUsageFlags usage, Pitch pitch,
    const Surface& surface, VkDeviceSize importSize, uint32_t hostMemoryTypes)
{
    // Asked before creation, because making an image with unsupported parameters is invalid use of
    // Vulkan and need not come back as an error.
    if (!driverSupports(device, usage, pitch, surface.width(), surface.height()))
        return std::nullopt;
    auto image = makeImage(device, usage, pitch, surface);
    if (!image.valid())
        return std::nullopt;
    const auto& vk = device.functions();
    // Images with modifier tiling are queried by memory plane, and linear ones by colour aspect.
    VkImageSubresource subresource {
        .aspectMask = pitch == Pitch::explicitSurfacePitch ? VkImageAspectFlags(VK_IMAGE_ASPECT_MEMORY_PLANE_0_BIT_EXT)
                                                           : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
        .mipLevel = 0,
        .arrayLayer = 0,
    };
    VkSubresourceLayout layout;
    vk.vkGetImageSubresourceLayout(device.vkDevice(), image.get(), &subresource, &layout);
    VkMemoryRequirements requirements;
    vk.vkGetImageMemoryRequirements(device.vkDevice(), image.get(), &requirements);
    // Keeps the types that the image accepts and that the host pointer can be imported as.
    uint32_t memoryTypes = requirements.memoryTypeBits & hostMemoryTypes;
    // The GPU and the surface must find each row at the same address. If the surface has a pitch
    // of 448 and the driver picked 512, row 1 would be read 64 bytes too far on, so the image is
    // refused. An image needing 20480 bytes is refused too when only 16384 can be imported.
    if (layout.offset != 0 || layout.rowPitch != surface.bytesPerRow() || requirements.size > importSize || !memoryTypes)
        return std::nullopt;
    // Takes the lowest common type: a mask of binary 1100 gives index 2. The mask is not zero
    // here, as the test above has ruled that out.
    return PlacedImage { std::move(image), uint32_t(std::countr_zero(memoryTypes)), surface.bytesPerRow() };
}

// Memory of the given type; with import, the memory that import describes rather than new memory.
VulkanHandle<VkDeviceMemory> allocateMemory(const VulkanDevice& device, VkDeviceSize size, uint32_t memoryTypeIndex,
    const void* import = nullptr)
{
    VkMemoryAllocateInfo allocateInfo {
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .pNext = import,
        .allocationSize = size,
        .memoryTypeIndex = memoryTypeIndex,
    };
    const auto& vk = device.functions();
    return createVulkanHandle("vkAllocateMemory", device.vkDevice(), vk.vkAllocateMemory, allocateInfo, vk.vkFreeMemory)
        .value_or(VulkanHandle<VkDeviceMemory>());
}

// The address must stay valid for as long as the memory object exists. Freeing the handle ends the
// import and does not unmap the pages.
VulkanHandle<VkDeviceMemory> importMemory(const VulkanDevice& device, void* address, VkDeviceSize size,
    uint32_t memoryTypeIndex)
{
    VkImportMemoryHostPointerInfoEXT importInfo {
        .sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT,
        .handleType = hostAllocation,
        .pHostPointer = address,
    };
    return allocateMemory(device, size, memoryTypeIndex, &importInfo);
}

VulkanHandle<VkImageView> makeView(const VulkanDevice& device, VkImage image)
{
    // Covers the single mip level and single layer that both kinds of image are created with.
    VkImageViewCreateInfo viewInfo {
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .image = image,
        .viewType = VK_IMAGE_VIEW_TYPE_2D,
        .format = VulkanTexture::format,
        .subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 },
    };
    const auto& vk = device.functions();
    return createVulkanHandle("vkCreateImageView", device.vkDevice(), vk.vkCreateImageView, viewInfo, vk.vkDestroyImageView)
        .value_or(VulkanHandle<VkImageView>());
}

// Moves a new image from UNDEFINED to GENERAL, where it stays. Host writes made before the
// submission (by any process) are visible to the GPU by the submission itself.
bool enterGeneralLayout(VulkanDevice& device, VkImage image)
{
    auto done = device.runOnce([&](VkCommandBuffer commandBuffer) {
        // Nothing on the GPU has used the new image, so the source side names no access. The
        // destination side covers all reads and writes, so later work of any kind sees the
        // finished transition.
        VkImageMemoryBarrier barrier {
            .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
            .srcAccessMask = 0,
            .dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
            .oldLayout = VK_IMAGE_LAYOUT_UNDEFINED,
            .newLayout = VulkanTexture::layout,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = image,
            .subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 },
        };
        device.functions().vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
            VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    });
    return done.has_value();
}

} // namespace

std::shared_ptr<VulkanTexture> VulkanTexture::create(std::shared_ptr<VulkanDevice> device,
    const TextureDescriptor& descriptor, std::shared_ptr<Surface> surface)
{
    // The pointers are tested before they are dereferenced. The import check comes before the host
    // pointer query below, whose entry point is loaded only when host import is enabled.
    if (!device || !surface || !acceptsTextureOverSurface(descriptor, *surface, 0) || !device->canImportHostMemory())
        return nullptr;
    VkDeviceSize alignment = device->hostPointerAlignment();
    auto mapping = surface->map();
    // A zero alignment is tested first, as the remainder here and the division below would
    // otherwise divide by zero.
    if (!mapping || alignment == 0 || reinterpret_cast<uintptr_t>(mapping->data()) % alignment != 0)
        return nullptr;
    // Only whole alignment units can be imported; the image must fit in those.
    VkDeviceSize importSize = mapping->size() / alignment * alignment;
    // A mapping of 10000 bytes with an alignment of 4096 gives 8192; one shorter than 4096 gives 0
    // and cannot be imported at all.
    if (importSize == 0)
        return nullptr;

    const auto& vk = device->functions();
    VkMemoryHostPointerPropertiesEXT hostProperties { .sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT };
    if (vk.vkGetMemoryHostPointerPropertiesEXT(device->vkDevice(), hostAllocation, mapping->data(), &hostProperties)
        != VK_SUCCESS)
        return nullptr;

    auto usage = imageUsageFor(descriptor.usage);
    auto placed = placeImage(*device, usage, Pitch::driverChosen, *surface, importSize, hostProperties.memoryTypeBits);
    // The explicit pitch is tried only after the driver's own pitch did not fit, and only where
    // the device offers it.
    if (!placed && device->canUseExplicitPitch())
        placed = placeImage(*device, usage, Pitch::explicitSurfacePitch, *surface, importSize, hostProperties.memoryTypeBits);
    if (!placed)
        return nullptr;

    Parts parts;
    // Allocates importSize and not the image's own size, because an import must be a multiple of
    // the alignment. placeImage has already checked that the image fits.
    parts.memory = importMemory(*device, mapping->data(), importSize, placed->memoryTypeIndex);
    if (!parts.memory.valid())
        return nullptr;
    parts.image = std::move(placed->image);
    // Offset 0 puts the image at the start of the mapping, in line with the zero layout offset
    // that placeImage insisted on.
    if (vk.vkBindImageMemory(device->vkDevice(), parts.image.get(), parts.memory.get(), 0) != VK_SUCCESS)
        return nullptr;
    // The view comes after the bind, since Vulkan wants memory behind an image before a view of it
    // is made.
    parts.view = makeView(*device, parts.image.get());
    if (!parts.view.valid() || !enterGeneralLayout(*device, parts.image.get()))
        return nullptr;
    parts.imageUsage = usage;
    parts.bytesPerRow = placed->bytesPerRow;
    return std::make_shared<VulkanTexture>(ConstructionKey {}, std::move(device), descriptor, std::move(surface),
        std::move(parts));
}

std::shared_ptr<VulkanTexture> VulkanTexture::createPrivate(std::shared_ptr<VulkanDevice> device,
    const TextureDescriptor& descriptor)
{
    // Vulkan allows no image with a zero extent, and bgra8Unorm is the one pixel format accepted
    // here.
    if (!device || descriptor.width == 0 || descriptor.height == 0 || descriptor.pixelFormat != PixelFormat::bgra8Unorm)
        return nullptr;
    const auto& vk = device->functions();
    auto usage = imageUsageFor(descriptor.usage);
    VkImageCreateInfo imageInfo {
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = format,
        .extent = { descriptor.width, descriptor.height, 1 },
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = usage,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    Parts parts;
    parts.image = createVulkanHandle("vkCreateImage", device->vkDevice(), vk.vkCreateImage, imageInfo, vk.vkDestroyImage)
                      .value_or(VulkanHandle<VkImage>());
    if (!parts.image.valid())
        return nullptr;
    VkMemoryRequirements requirements;
    vk.vkGetImageMemoryRequirements(device->vkDevice(), parts.image.get(), &requirements);
    VkPhysicalDeviceMemoryProperties memory;
    vk.vkGetPhysicalDeviceMemoryProperties(device->handles().physicalDevice, &memory);
    // Device-local where the device has such memory, else any type the image accepts.
    uint32_t deviceLocal = 0;
    // Bit i stands for memory type i, the same numbering as memoryTypeBits, so the two masks can
    // be combined directly.
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if (memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)
            deviceLocal |= 1u << i;
    }
    // If the image accepts types 0, 1 and 3 (binary 1011) and only type 1 is device-local (0010),
    // the result is 0010 and index 1 is used. With no overlap the full 1011 stays and index 0 is
    // used.
    uint32_t types = requirements.memoryTypeBits & deviceLocal ? requirements.memoryTypeBits & deviceLocal
                                                                 : requirements.memoryTypeBits;
    if (!types)
        return nullptr;
    parts.memory = allocateMemory(*device, requirements.size, uint32_t(std::countr_zero(types)));
    if (!parts.memory.valid() || vk.vkBindImageMemory(device->vkDevice(), parts.image.get(), parts.memory.get(), 0) != VK_SUCCESS)
        return nullptr;
    parts.view = makeView(*device, parts.image.get());
    if (!parts.view.valid() || !enterGeneralLayout(*device, parts.image.get()))
        return nullptr;
    parts.imageUsage = usage;
    // There is no surface behind this texture, so null is passed in its place, and no row pitch is
    // set because optimal tiling has none.
    return std::make_shared<VulkanTexture>(ConstructionKey {}, std::move(device), descriptor, nullptr, std::move(parts));
}

// The base class is initialised first and receives a copy of device; only then is the pointer
// moved into m_vulkanDevice. Moving it in the base initialiser would leave the member null.
VulkanTexture::VulkanTexture(ConstructionKey, std::shared_ptr<VulkanDevice> device, const TextureDescriptor& descriptor,
    std::shared_ptr<Surface> surface, Parts parts)
    : Texture(device, descriptor, std::move(surface))
    , m_vulkanDevice(std::move(device))
    , m_parts(std::move(parts))
{
}

VulkanTexture::~VulkanTexture() = default;

} // namespace kestrow::gpu
