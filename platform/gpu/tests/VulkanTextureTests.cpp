/*
 * Checks that a Vulkan texture is the surface's own memory seen as an image, and which surfaces
 * and descriptors give no texture at all. The drawing tests put a seeded pattern into a surface
 * with the GPU or the CPU, wait for any GPU work, and compare the bytes through firstMismatch; the
 * seed tells one drawing from another. Helpers make surfaces with a chosen size, access mode or
 * row pitch, and the refusal cases pass them to a single test that expects null. The last tests
 * compare the identities of several devices and let two of them share one surface.
 */
#include "platform/gpu/CpuDevice.hpp"
#include "platform/gpu/CpuTexture.hpp"
#include "platform/gpu/testing/VulkanTestSupport.hpp"

#include "platform/surface/Surface.hpp"
#include "platform/surface/TestPattern.hpp"
#include "platform/surface/testing/SurfaceTestSupport.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace kestrow::gpu {
namespace {

using kestrow::testing::bgraGeometry;
using kestrow::testing::commitAndWait;
using kestrow::testing::inputDescriptor;
using kestrow::testing::outputDescriptor;
using kestrow::testing::surfaceWithGeometry;

// ASSERT macros can only be used in functions that return void, so a helper that returns a value
// records the failure with EXPECT and gives null.
std::shared_ptr<Surface> newSurface(uint32_t width, uint32_t height)
{
    auto surface = Surface::create(width, height);
    EXPECT_TRUE(surface.has_value());
    return surface ? *surface : nullptr;
}

// Another holder of the same memory, as a process that received the surface holds it.
std::shared_ptr<Surface> otherHolder(const Surface& surface, int flags = O_RDWR)
{
    // The memory is opened again with an access mode of its own, so this holder can be read-only
    // or write-only while the first stays writable. The geometry is handed over separately, as the
    // descriptor does not carry it.
    auto adopted = Surface::adopt(kestrow::testing::reopen(surface.fd(), flags), surface.geometry());
    EXPECT_TRUE(adopted.has_value());
    return adopted ? *adopted : nullptr;
}

// Keeps no textures itself: they are locals of the tests, and so are gone before TearDown drops
// the device.
class VulkanTextureTest : public kestrow::testing::VulkanTest {
protected:
    // Draws the pattern into a new output texture over surface and waits for the GPU.
    std::shared_ptr<VulkanTexture> drawPattern(const std::shared_ptr<Surface>& surface, uint32_t seed)
    {
        auto texture = device->newVulkanTexture(outputDescriptor(surface->width(), surface->height()), surface);
        EXPECT_NE(texture, nullptr);
        if (!texture)
            return nullptr;
        // The wait below makes the pixels ready to read for whoever gets the texture back, so
        // callers need no wait of their own.
        auto buffer = device->newVulkanCommandBuffer();
        EXPECT_TRUE(patternPass->encode(*buffer, texture, seed));
        EXPECT_EQ(commitAndWait(*buffer), CommandBufferStatus::completed);
        return texture;
    }
};

TEST_F(VulkanTextureTest, ARenderPassDrawsStraightIntoTheSurfacesMemory)
{
    auto surface = newSurface(64, 48);
    auto texture = drawPattern(surface, 9);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->device(), device);
    // The very same Surface object, not an equal one.
    EXPECT_EQ(texture->surface(), surface);
    EXPECT_EQ(texture->width(), 64u);
    EXPECT_EQ(texture->height(), 48u);
    EXPECT_EQ(texture->pixelFormat(), PixelFormat::bgra8Unorm);
    EXPECT_EQ(texture->usage(), outputDescriptor(64, 48).usage);
    EXPECT_EQ(texture->bytesPerRow(), surface->bytesPerRow());

    // Read through a separate mapping of the same memfd: nothing was copied anywhere else.
    auto other = otherHolder(*surface);
    EXPECT_EQ(TestPattern::firstMismatch(*other, 9), std::nullopt);
}

TEST_F(VulkanTextureTest, AnInputTextureReadsWhatTheCpuWroteIntoAReadOnlySurface)
{
    // A size that needs padding both ways: 300 pixels are 1200 bytes, laid 1216 apart as the next
    // multiple of 64, and 21 rows are padded to 24. A copy that ignored either would not match the
    // pattern.
    auto source = newSurface(300, 21);
    ASSERT_TRUE(TestPattern::draw(*source, 77));
    // Accepted because the input descriptor asks only for shaderRead; the refusal cases below show
    // the same kind of surface turned down for an output.
    auto readOnly = otherHolder(*source, O_RDONLY);
    ASSERT_FALSE(readOnly->isWritable());
    auto input = device->newVulkanTexture(inputDescriptor(300, 21), readOnly);
    ASSERT_NE(input, nullptr);
    auto destination = newSurface(300, 21);
    auto output = device->newVulkanTexture(outputDescriptor(300, 21), destination);
    ASSERT_NE(output, nullptr);

    auto buffer = device->newVulkanCommandBuffer();
    ASSERT_TRUE(kestrow::testing::encodeCopy(*buffer, input, output));
    ASSERT_EQ(commitAndWait(*buffer), CommandBufferStatus::completed);
    EXPECT_EQ(TestPattern::firstMismatch(*destination, 77), std::nullopt);
}

TEST_F(VulkanTextureTest, ATextureSeesLaterCpuWritesWithoutBeingMadeAgain)
{
    // The service republishes the same surface; one texture must see every new frame.
    auto source = newSurface(40, 40);
    // Both textures are made once, before anything is drawn into the source, so whatever the loop
    // finds must have come through the shared memory.
    auto input = device->newVulkanTexture(inputDescriptor(40, 40), source);
    auto destination = newSurface(40, 40);
    auto output = device->newVulkanTexture(outputDescriptor(40, 40), destination);
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    // Different seeds make a stale first frame fail the second round. Each round waits for the GPU
    // before the CPU draws again, so the source is never written while a copy still reads it.
    for (uint32_t seed : { 1u, 2u }) {
        ASSERT_TRUE(TestPattern::draw(*source, seed));
        auto buffer = device->newVulkanCommandBuffer();
        ASSERT_TRUE(kestrow::testing::encodeCopy(*buffer, input, output));
        ASSERT_EQ(commitAndWait(*buffer), CommandBufferStatus::completed);
        EXPECT_EQ(TestPattern::firstMismatch(*destination, seed), std::nullopt) << "frame " << seed;
    }
}

struct Size {
    uint32_t width;
    uint32_t height;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would show the raw bytes of the struct.
void PrintTo(const Size& size, std::ostream* out)
{
    *out << size.width << "x" << size.height;
}

class VulkanTextureSizeTest : public VulkanTextureTest, public ::testing::WithParamInterface<Size> { };

TEST_P(VulkanTextureSizeTest, TheSurfacesGeometryIsImportedAndDrawnEdgeToEdge)
{
    auto [width, height] = GetParam();
    auto surface = newSurface(width, height);
    // Rows start at multiples of 64 bytes: a width of 7 gives 28 bytes and a pitch of 64, 1000
    // gives 4000 and 4032, and 8192 gives 32768, which already fits and gets no padding.
    EXPECT_EQ(surface->bytesPerRow(), (width * 4 + 63) / 64 * 64);
    auto texture = drawPattern(surface, width + height);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(TestPattern::firstMismatch(*surface, width + height), std::nullopt);
}

// Heights that are not multiples of 4 need the padding rows Surface::create adds; 8192-wide
// cases stay short to keep the run quick.
INSTANTIATE_TEST_SUITE_P(Sizes, VulkanTextureSizeTest,
    ::testing::Values(Size { 1, 1 }, Size { 1, 7 }, Size { 7, 5 }, Size { 1000, 3 }, Size { 1000, 250 },
        Size { 1920, 1081 }, Size { 8192, 2 }, Size { 8192, 5 }),
    [](const auto& info) { return std::to_string(info.param.width) + "x" + std::to_string(info.param.height); });

struct RefusedTexture : kestrow::testing::NamedCase {
    // A function and not a surface, because the parameters are built before any test runs. The
    // surface is made inside the test that uses it, and a failure to make it is reported there.
    std::function<std::shared_ptr<Surface>()> makeSurface;
    TextureDescriptor descriptor;
    size_t plane = 0;
    // A device that follows explicit pitches may accept what lavapipe's own layout cannot.
    bool onlyWithoutExplicitPitch = false;
};

class VulkanTextureRefusalTest : public VulkanTextureTest, public ::testing::WithParamInterface<RefusedTexture> { };

TEST_P(VulkanTextureRefusalTest, GivesNoTexture)
{
    auto& refused = GetParam();
    // Whether such a pitch is refused depends on the driver, so on a device that can follow
    // explicit pitches the case is skipped and nothing is expected of it.
    if (refused.onlyWithoutExplicitPitch && device->canUseExplicitPitch())
        GTEST_SKIP() << device->name() << " follows explicit pitches";
    EXPECT_EQ(device->newTexture(refused.descriptor, refused.makeSurface(), refused.plane), nullptr);
}

// At 40 pixels a row has 160 bytes, which Surface::create would lay 192 apart, and 30 rows need
// padding to 32. The pitch of 256 in a case below is thus a multiple of 64, yet not the one
// expected.
constexpr uint32_t width = 40;
constexpr uint32_t height = 30;

std::shared_ptr<Surface> surfaceWithPitch(uint32_t w, uint32_t h, uint32_t bytesPerRow)
{
    // Memory for whole pages, like a surface of that pitch from any allocator.
    auto geometry = bgraGeometry(w, h, bytesPerRow);
    // Rows are rounded up to a multiple of 4, then the size to whole pages: 7x8 at 28 bytes needs
    // 224 and gets 4096, and 40x30 at 256 needs 32 rows, exactly 8192. That leaves the pitch as
    // the odd thing, not a lack of memory. The cast comes first so that the product is computed in
    // 64 bits.
    uint64_t size = (uint64_t(bytesPerRow) * ((h + 3) / 4 * 4) + 4095) / 4096 * 4096;
    auto surface = Surface::adopt(kestrow::testing::memfdOfSize(size), geometry);
    return surface ? *surface : nullptr;
}

// Starts from a 40x30 geometry with rows packed at 160 bytes and replaces only the three fields
// given.
SurfaceGeometry withFormat(uint32_t pixelFormat, uint32_t bytesPerElement, uint32_t planeCount)
{
    auto geometry = bgraGeometry(width, height, 4 * width);
    geometry.pixelFormat = pixelFormat;
    geometry.bytesPerElement = bytesPerElement;
    geometry.planeCount = planeCount;
    return geometry;
}

// The values after the descriptor fill plane and onlyWithoutExplicitPitch: the lone 1 asks for a
// second plane, and "0, true" marks the cases that hang on the driver's pitch. In the last case
// 1024 pixels make rows of 4096 bytes, so three rows fill three pages exactly and page rounding
// cannot supply the fourth row by chance.
INSTANTIATE_TEST_SUITE_P(Cases, VulkanTextureRefusalTest,
    ::testing::Values(RefusedTexture { "NoSurface", [] { return nullptr; }, outputDescriptor(width, height) },
        RefusedTexture { "WiderThanTheSurface", [] { return newSurface(width, height); }, outputDescriptor(width + 1, height) },
        RefusedTexture { "PlaneOne", [] { return newSurface(width, height); }, outputDescriptor(width, height), 1 },
        RefusedTexture { "Mipmapped", [] { return newSurface(width, height); },
            TextureDescriptor::texture2DDescriptor(PixelFormat::bgra8Unorm, width, height, Mipmapped::yes) },
        RefusedTexture { "PlanarSurface", [] { return surfaceWithGeometry(withFormat(Surface::pixelFormatBGRA, 4, 1)); },
            inputDescriptor(width, height) },
        RefusedTexture { "DrawingIntoAReadOnlySurface", [] { return otherHolder(*newSurface(width, height), O_RDONLY); },
            outputDescriptor(width, height) },
        RefusedTexture { "UnmappableSurface", [] { return otherHolder(*newSurface(width, height), O_WRONLY); },
            inputDescriptor(width, height) },
        // 7 pixels are 28 bytes a row; the driver lays rows 64 bytes apart.
        RefusedTexture { "TightlyPackedRows", [] { return surfaceWithPitch(7, 8, 28); }, inputDescriptor(7, 8), 0, true },
        RefusedTexture { "RowsFurtherApartThanTheDriversPitch", [] { return surfaceWithPitch(width, height, 256); },
            inputDescriptor(width, height), 0, true },
        // The right pitch, but memory only for the rows themselves, not the padding the image needs.
        RefusedTexture { "MemoryShortOfThePaddingRows",
            [] { return surfaceWithGeometry(bgraGeometry(1024, 3, 4096)); }, inputDescriptor(1024, 3) }),
    kestrow::testing::caseName);

// A texture is an image of one VkDevice, useless to any other even on the same GPU, and a
// recovered application's new VkDevice may well reuse the old one's handle value: so every device
// object, over the same handles or another VkDevice of the same GPU, has a registryID of its own.
TEST_F(VulkanTextureTest, EveryDeviceObjectHasARegistryIDOfItsOwnAndNoneIsTheCpuDevices)
{
    auto overTheSameHandles = vulkan->makeDevice();
    ASSERT_TRUE(overTheSameHandles.has_value());
    // A complete second Vulkan setup, used as a plain object and not as a fixture, so the test has
    // to set it up and tear it down itself.
    kestrow::testing::VulkanTestDevice another;
    another.setUpVulkan();
    ASSERT_NE(another.device, nullptr);
    EXPECT_EQ(another.device->name(), device->name()) << "not the same GPU";

    // A set drops duplicates, so a size of 3 means that no two devices share an ID.
    std::set<uint64_t> ids { device->registryID(), (*overTheSameHandles)->registryID(), another.device->registryID() };
    EXPECT_EQ(ids.size(), 3u);
    for (auto id : ids) {
        // The top bit must be clear, which keeps the IDs of Vulkan devices below 2^63.
        EXPECT_EQ(id & (uint64_t(1) << 63), 0u);
        EXPECT_NE(id, CpuDevice::create()->registryID());
    }
    overTheSameHandles->reset();
    // Also fails this test if the second setup's validation layer reported an error or its
    // teardown did not finish.
    another.tearDownVulkan();
}

TEST_F(VulkanTextureTest, EachDeviceGetsItsOwnTextureOverTheSameSurface)
{
    auto cpu = CpuDevice::create();
    auto surface = newSurface(width, height);
    auto vulkanTexture = drawPattern(surface, 5);
    // newTexture gives the general texture type, and bytes() needs the CPU one. A null result
    // stays null through the cast and is caught by the ASSERT below.
    auto cpuTexture = std::dynamic_pointer_cast<CpuTexture>(cpu->newTexture(inputDescriptor(width, height), surface, 0));
    ASSERT_NE(vulkanTexture, nullptr);
    ASSERT_NE(cpuTexture, nullptr);
    EXPECT_EQ(vulkanTexture->device()->registryID(), device->registryID());
    EXPECT_EQ(cpuTexture->device()->registryID(), cpu->registryID());
    // Reads through the CPU texture what the GPU drew through the other one: two textures, one
    // memory.
    EXPECT_EQ(TestPattern::firstMismatch(cpuTexture->bytes(), cpuTexture->bytesPerRow(), width, height, 5), std::nullopt);
}

} // namespace
} // namespace kestrow::gpu
