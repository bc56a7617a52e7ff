/*
 * Checks which textures the CPU device makes over a Surface and which requests it answers with
 * null. An accepted texture must expose the surface's own bytes, so one test writes through the
 * texture and reads through a second Surface adopted over a duplicated descriptor. Refusals are a
 * table of cases run by a single parameterized test. The helpers build a matching descriptor,
 * surface or geometry, from which the cases then depart.
 */
#include "platform/gpu/CpuDevice.hpp"
#include "platform/gpu/CpuTexture.hpp"

#include "platform/surface/Surface.hpp"
#include "platform/surface/testing/SurfaceTestSupport.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kestrow::gpu {
namespace {

using kestrow::testing::bgraGeometry;
using kestrow::testing::surfaceWithGeometry;

constexpr uint32_t width = 40;
constexpr uint32_t height = 30;
constexpr auto drawable = TextureUsage::shaderRead | TextureUsage::shaderWrite | TextureUsage::renderTarget;

TextureDescriptor bgraDescriptor(uint32_t w, uint32_t h, TextureUsage usage)
{
    auto descriptor = TextureDescriptor::texture2DDescriptor(PixelFormat::bgra8Unorm, w, h, Mipmapped::no);
    descriptor.usage = usage;
    return descriptor;
}

std::shared_ptr<Surface> newSurface()
{
    // A failed create is recorded without stopping the test, so the helper must still return
    // something: null, rather than reading an empty result.
    auto surface = Surface::create(width, height);
    EXPECT_TRUE(surface.has_value());
    return surface ? *surface : nullptr;
}

// The same memory as surface, opened with other access flags, as another process might hold it.
std::shared_ptr<Surface> reopenedSurface(int flags)
{
    // The original goes away on return; the adopted surface has its own descriptor, which keeps
    // the memory alive.
    auto original = newSurface();
    auto surface = Surface::adopt(kestrow::testing::reopen(original->fd(), flags), original->geometry());
    EXPECT_TRUE(surface.has_value());
    return surface ? *surface : nullptr;
}

class CpuDeviceTextureTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    std::shared_ptr<CpuDevice> device = CpuDevice::create();
};

TEST_F(CpuDeviceTextureTest, ATextureIsTheSurfacesOwnMemory)
{
    auto surface = newSurface();
    auto texture = std::dynamic_pointer_cast<CpuTexture>(
        device->newTexture(bgraDescriptor(width, height, drawable), surface, 0));
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->device(), device);
    EXPECT_EQ(texture->surface(), surface);
    EXPECT_EQ(texture->width(), width);
    EXPECT_EQ(texture->height(), height);
    EXPECT_EQ(texture->pixelFormat(), PixelFormat::bgra8Unorm);
    EXPECT_EQ(texture->usage(), drawable);
    EXPECT_EQ(texture->storageMode(), StorageMode::shared);
    EXPECT_EQ(texture->bytesPerRow(), surface->bytesPerRow());
    // Exactly 30 rows, row padding included. Rows that the allocation may have beyond the height
    // are not part of the texture's bytes.
    EXPECT_EQ(texture->bytes().size(), size_t(surface->bytesPerRow()) * height);

    // Drawn through the texture, seen through another holder of the surface's memory.
    auto other = *Surface::adopt(*system::dup(surface->fd()), surface->geometry());
    // The last pixel of the last row, where a wrong pitch shows most. With 40 pixels in rows of
    // 192 bytes it starts at 29 * 192 + 4 * 39 = 5724.
    auto pixel = texture->bytes().subspan(size_t(29) * texture->bytesPerRow() + 4 * 39, 4);
    pixel[0] = std::byte { 0x10 };
    pixel[3] = std::byte { 0xff };
    auto seen = *other->map();
    EXPECT_EQ(seen[29 * other->bytesPerRow() + 4 * 39], std::byte { 0x10 });
    EXPECT_EQ(seen[29 * other->bytesPerRow() + 4 * 39 + 3], std::byte { 0xff });
}

TEST_F(CpuDeviceTextureTest, EveryCpuDeviceNamesTheSameGpuOutsideTheRangeOfRealOnes)
{
    EXPECT_EQ(device->registryID(), CpuDevice::create()->registryID());
    // The top bit marks the CPU device. The Vulkan texture tests expect that bit clear in their
    // devices' IDs, so the two ranges cannot meet.
    EXPECT_NE(device->registryID() & (uint64_t(1) << 63), 0u);
}

TEST_F(CpuDeviceTextureTest, AcceptsAFormatlessSurfaceAndAReadOnlySurfaceForReading)
{
    // Everything but the missing format matches a BGRA surface. The rows are tightly packed at 160
    // bytes, which the CPU device must also take.
    auto formatless = surfaceWithGeometry(SurfaceGeometry { .width = width, .height = height, .pixelFormat = 0,
        .bytesPerElement = 4, .planeCount = 0, .bytesPerRow = 4 * width });
    EXPECT_NE(device->newTexture(bgraDescriptor(width, height, TextureUsage::shaderRead), formatless, 0), nullptr);

    auto readOnly = reopenedSurface(O_RDONLY);
    EXPECT_NE(device->newTexture(bgraDescriptor(width, height, TextureUsage::shaderRead), readOnly, 0), nullptr);
}

struct RefusedTexture : kestrow::testing::NamedCase {
    // A function, not a surface, so that the memory and its descriptor are made while the test
    // runs and not when the cases are registered.
    std::function<std::shared_ptr<Surface>()> makeSurface;
    TextureDescriptor descriptor;
    size_t plane = 0;
};

class CpuDeviceTextureRefusalTest : public CpuDeviceTextureTest, public ::testing::WithParamInterface<RefusedTexture> { };

TEST_P(CpuDeviceTextureRefusalTest, GivesNoTexture)
{
    auto& refused = GetParam();
    // The surface is a temporary: once the call is over, nothing in the test holds it.
    EXPECT_EQ(device->newTexture(refused.descriptor, refused.makeSurface(), refused.plane), nullptr);
}

SurfaceGeometry withFormat(uint32_t pixelFormat, uint32_t bytesPerElement, uint32_t planeCount)
{
    // Starts from a complete 40x30 geometry so that a refusal can only come from the three values
    // replaced here.
    auto geometry = bgraGeometry(width, height, 4 * width);
    geometry.pixelFormat = pixelFormat;
    geometry.bytesPerElement = bytesPerElement;
    geometry.planeCount = planeCount;
    return geometry;
}

TextureDescriptor withPixelFormat(PixelFormat format)
{
    // The format is replaced afterwards because bgraDescriptor fixes it to BGRA; size and usage
    // stay acceptable.
    auto descriptor = bgraDescriptor(width, height, drawable);
    descriptor.pixelFormat = format;
    return descriptor;
}

// The size must match exactly: 29 rows would fit into a surface of 30, yet are refused. Read-only
// memory is refused for renderTarget only, as the test above accepts it for shaderRead. Write-only
// memory fails even for shaderRead, since mmap needs a descriptor open for reading.
INSTANTIATE_TEST_SUITE_P(Cases, CpuDeviceTextureRefusalTest,
    ::testing::Values(RefusedTexture { "NoSurface", [] { return nullptr; }, bgraDescriptor(width, height, drawable) },
        RefusedTexture { "WiderThanTheSurface", newSurface, bgraDescriptor(width + 1, height, drawable) },
        RefusedTexture { "ShorterThanTheSurface", newSurface, bgraDescriptor(width, height - 1, drawable) },
        RefusedTexture { "OtherPixelFormat", newSurface, withPixelFormat(PixelFormat::invalid) },
        RefusedTexture { "Mipmapped", newSurface,
            TextureDescriptor::texture2DDescriptor(PixelFormat::bgra8Unorm, width, height, Mipmapped::yes) },
        RefusedTexture { "PlaneOne", newSurface, bgraDescriptor(width, height, drawable), 1 },
        RefusedTexture { "RGBASurface", [] { return surfaceWithGeometry(withFormat(0x52474241, 4, 0)); },
            bgraDescriptor(width, height, TextureUsage::shaderRead) },
        RefusedTexture { "PlanarSurface", [] { return surfaceWithGeometry(withFormat(Surface::pixelFormatBGRA, 4, 1)); },
            bgraDescriptor(width, height, TextureUsage::shaderRead) },
        RefusedTexture { "TwoBytesPerElement",
            [] { return surfaceWithGeometry(withFormat(Surface::pixelFormatBGRA, 2, 0)); },
            bgraDescriptor(width, height, TextureUsage::shaderRead) },
        RefusedTexture { "DrawingIntoAReadOnlySurface", [] { return reopenedSurface(O_RDONLY); },
            bgraDescriptor(width, height, TextureUsage::renderTarget) },
        RefusedTexture { "UnmappableSurface", [] { return reopenedSurface(O_WRONLY); },
            bgraDescriptor(width, height, TextureUsage::shaderRead) }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::gpu
