// A received frame's geometry comes from another process: a frame that fits is copied row by row
// into the surface's own stride (alpha forced opaque for BGRx), one that does not is refused
// whole and the surface is left as it was.

#include "FrameCopy.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrow::pipewire {
namespace {

constexpr uint32_t width = 3;
constexpr uint32_t height = 2;
constexpr uint32_t surfaceRow = 16; // wider than 3 pixels, as surfaces' rows are

// A source block of `size` bytes whose byte i is i % 251 (never 0xff in the alpha places).
std::vector<std::byte> block(size_t size)
{
    std::vector<std::byte> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = std::byte(i % 251);
    return bytes;
}

TEST(FrameCopy, CopiesRowsFromTheSendersStrideIntoTheSurfacesAndKeepsThePadding)
{
    auto memory = block(100);
    std::vector<std::byte> surface(surfaceRow * height, std::byte { 0xee });
    ReceivedFrame frame { .memory = memory, .offset = 8, .size = 40, .stride = 20 };
    ASSERT_TRUE(copyFrame(frame, width, height, surface, surfaceRow));
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t i = 0; i < width * 4; ++i)
            EXPECT_EQ(surface[y * surfaceRow + i], memory[8 + y * 20 + i]) << y << "," << i;
        for (uint32_t i = width * 4; i < surfaceRow; ++i)
            EXPECT_EQ(surface[y * surfaceRow + i], std::byte { 0xee }) << "padding " << y << "," << i;
    }
}

TEST(FrameCopy, MakesBGRxOpaqueAndTakesStrideZeroAsPackedRows)
{
    auto memory = block(width * 4 * height);
    std::vector<std::byte> surface(surfaceRow * height);
    ReceivedFrame frame { .memory = memory, .size = uint32_t(memory.size()), .stride = 0, .alpha = ReceivedFrame::Alpha::opaque };
    ASSERT_TRUE(copyFrame(frame, width, height, surface, surfaceRow));
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < 3; ++c)
                EXPECT_EQ(surface[y * surfaceRow + x * 4 + c], memory[(y * width + x) * 4 + c]);
            EXPECT_EQ(surface[y * surfaceRow + x * 4 + 3], std::byte { 0xff });
        }
    }
}

struct BadFrame : kestrow::testing::NamedCase {
    const char* what;
    uint32_t memorySize;
    uint32_t offset;
    uint32_t size;
    int32_t stride;
    uint32_t surfaceSize;
};

class FrameCopyRefusal : public ::testing::TestWithParam<BadFrame> { };

TEST_P(FrameCopyRefusal, LeavesTheSurfaceUntouched)
{
    const auto& bad = GetParam();
    auto memory = block(bad.memorySize);
    std::vector<std::byte> surface(bad.surfaceSize, std::byte { 0xee });
    ReceivedFrame frame { .memory = memory, .offset = bad.offset, .size = bad.size, .stride = bad.stride };
    EXPECT_FALSE(copyFrame(frame, width, height, surface, surfaceRow)) << bad.what;
    EXPECT_EQ(surface, std::vector<std::byte>(bad.surfaceSize, std::byte { 0xee })) << bad.what;
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameCopyRefusal, ::testing::Values(
    BadFrame { "StrideBelowARow", "rows shorter than a row of pixels", 100, 0, 100, 8, 32 },
    BadFrame { "NegativeStride", "a negative stride", 100, 0, 100, -12, 32 },
    BadFrame { "ChunkTooSmall", "a chunk too small for its rows", 100, 0, 23, 12, 32 },
    BadFrame { "ChunkPastMemory", "a chunk running past its memory", 100, 80, 24, 12, 32 },
    BadFrame { "OffsetPastMemory", "an offset past the memory", 100, 101, 0, 12, 32 },
    BadFrame { "SizeWrappingWithOffset", "a size that wraps around with the offset", 100, 8, 0xfffffff8u, 12, 32 },
    BadFrame { "SurfaceTooSmall", "a surface too small for the frame", 100, 0, 24, 12, 20 }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::pipewire
