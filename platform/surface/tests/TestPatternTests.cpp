// What the test pattern must let its checkers see: pixels read with a wrong row pitch or from a
// shifted origin, a frame other than the one expected (modulo 256), and a frame torn between two;
// and that neither drawing nor checking reaches past the memory it is given.

#include "platform/surface/TestPattern.hpp"

#include "platform/surface/Surface.hpp"
#include "platform/surface/testing/SurfaceTestSupport.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <vector>

namespace kestrow {
namespace {

using Mismatch = TestPattern::Mismatch;

// Width x height pixels of one frame in memory of their own, rows `bytesPerRow` apart.
struct Drawn {
    uint32_t width;
    uint32_t height;
    uint32_t bytesPerRow;
    std::vector<std::byte> bytes;

    Drawn(uint32_t width, uint32_t height, uint64_t frame)
        : width(width)
        , height(height)
        , bytesPerRow(width * 4 + 12)
        , bytes(size_t(bytesPerRow) * height, std::byte { 0x5a })
    {
        EXPECT_TRUE(TestPattern::fill(bytes, bytesPerRow, width, height, frame));
    }

    std::optional<Mismatch> mismatch(uint64_t frame) const
    {
        return TestPattern::firstMismatch(bytes, bytesPerRow, width, height, frame);
    }
};

// A reading of a drawn frame that gets its geometry wrong: rows taken `pitchError` bytes from
// where they are, or an origin `columns` pixels right and `rows` rows down of the real one.
struct Misreading : testing::NamedCase {
    uint32_t width;
    uint32_t height;
    int32_t pitchError;
    uint32_t columns;
    uint32_t rows;
};

class TestPatternMisreadingTest : public ::testing::TestWithParam<Misreading> { };

TEST_P(TestPatternMisreadingTest, IsCaughtWhereTheRightReadingMatches)
{
    const auto& misreading = GetParam();
    Drawn drawn(misreading.width, misreading.height, 9);
    ASSERT_EQ(drawn.mismatch(9), std::nullopt);

    uint64_t origin = uint64_t(misreading.rows) * drawn.bytesPerRow + uint64_t(misreading.columns) * 4;
    std::span<const std::byte> misread = std::span(drawn.bytes).subspan(origin);
    uint32_t pitch = uint32_t(int64_t(drawn.bytesPerRow) + misreading.pitchError);
    // No more pixels than the real frame has to the right of and below the wrong origin.
    uint32_t width = drawn.width - misreading.columns;
    uint32_t height = drawn.height - misreading.rows;
    EXPECT_NE(TestPattern::firstMismatch(misread, pitch, width, height, 9), std::nullopt);
    // A shift by whole blocks of 256 may pass for another frame, never for this one.
    EXPECT_NE(TestPattern::shownFrame(misread, pitch, width, height), 9u);
}

INSTANTIATE_TEST_SUITE_P(Readings, TestPatternMisreadingTest, ::testing::Values(
    Misreading { "RowsOnePixelTooFarApart", 20, 6, 4, 0, 0 },
    Misreading { "RowsOnePixelTooClose", 20, 6, -4, 0, 0 },
    Misreading { "RowsOneByteOff", 20, 6, 1, 0, 0 },
    Misreading { "OriginOneRowDown", 20, 6, 0, 0, 1 },
    Misreading { "OriginOnePixelRight", 20, 6, 0, 1, 0 },
    // Where R and G repeat, blue still tells the blocks of 256 apart.
    Misreading { "Origin256ColumnsRight", 520, 3, 0, 256, 0 },
    Misreading { "Origin256RowsDown", 3, 520, 0, 0, 256 }),
    testing::caseName);

// Frames a receiver must tell apart, and frames 256 apart, which it cannot.
TEST(TestPattern, EveryPixelTellsAFrameFromTheNextButFrames256ApartAreTheSame)
{
    for (uint64_t frame : { uint64_t(0), uint64_t(1), uint64_t(255), uint64_t(256), uint64_t(1) << 32, ~uint64_t(0) - 1 }) {
        for (uint32_t y : { 0u, 1u, 300u, 7000u }) {
            for (uint32_t x : { 0u, 1u, 255u, 256u, 5000u }) {
                EXPECT_NE(TestPattern::pixel(x, y, frame), TestPattern::pixel(x, y, frame + 1))
                    << "frame " << frame << " at (" << x << ", " << y << ")";
                EXPECT_EQ(TestPattern::pixel(x, y, frame), TestPattern::pixel(x, y, frame + 256));
                EXPECT_EQ(TestPattern::pixel(x, y, frame)[3], std::byte { 255 }) << "the pattern is opaque";
            }
        }
    }
    Drawn drawn(300, 260, 41);
    EXPECT_EQ(drawn.mismatch(40), (Mismatch { 0, 0 }));
    EXPECT_EQ(drawn.mismatch(42), (Mismatch { 0, 0 }));
    EXPECT_EQ(drawn.mismatch(41 + 256), std::nullopt);
}

TEST(TestPattern, AWholeFrameShowsItsNumberModulo256)
{
    for (uint64_t frame : { uint64_t(0), uint64_t(7), uint64_t(255), uint64_t(256 + 9), (uint64_t(1) << 40) + 3 }) {
        Drawn drawn(270, 5, frame);
        EXPECT_EQ(TestPattern::shownFrame(drawn.bytes, drawn.bytesPerRow, drawn.width, drawn.height), frame % 256);
    }
}

// A frame drawn into while it was read: rows of the next frame below rows of this one, or the
// next frame's pixels begun within a row.
TEST(TestPattern, ATornFrameIsNeitherFrame)
{
    Drawn torn(40, 10, 3);
    Drawn next(40, 10, 4);
    auto rowsFromNext = [&](uint32_t firstRow, uint32_t firstColumn) {
        auto start = size_t(firstRow) * torn.bytesPerRow + size_t(firstColumn) * 4;
        std::copy(next.bytes.begin() + ptrdiff_t(start), next.bytes.end(), torn.bytes.begin() + ptrdiff_t(start));
    };
    rowsFromNext(6, 0);
    EXPECT_EQ(torn.mismatch(3), (Mismatch { 0, 6 }));
    EXPECT_EQ(torn.mismatch(4), (Mismatch { 0, 0 }));
    EXPECT_EQ(TestPattern::shownFrame(torn.bytes, torn.bytesPerRow, torn.width, torn.height), std::nullopt);

    rowsFromNext(2, 17);
    EXPECT_EQ(torn.mismatch(3), (Mismatch { 17, 2 }));
    EXPECT_EQ(TestPattern::shownFrame(torn.bytes, torn.bytesPerRow, torn.width, torn.height), std::nullopt);
}

// Memory one byte short of the last pixel: nothing is drawn, and the check stops at the pixel
// that is not there. (AddressSanitizer builds catch any read or write past it.)
TEST(TestPattern, MemoryTooSmallIsNeverReachedPast)
{
    constexpr uint32_t width = 5;
    constexpr uint32_t height = 3;
    constexpr uint32_t bytesPerRow = 32;
    std::vector<std::byte> whole(bytesPerRow * (height - 1) + width * 4);
    ASSERT_TRUE(TestPattern::fill(whole, bytesPerRow, width, height, 1));
    std::vector<std::byte> oneShort(whole.begin(), whole.end() - 1);
    EXPECT_EQ(TestPattern::firstMismatch(oneShort, bytesPerRow, width, height, 1), (Mismatch { width - 1, height - 1 }));
    EXPECT_EQ(TestPattern::firstMismatch(std::span(oneShort).first(bytesPerRow - 1), bytesPerRow, width, height, 1),
        (Mismatch { 0, 1 }));
    EXPECT_EQ(TestPattern::shownFrame({}, bytesPerRow, width, height), std::nullopt);

    std::vector<std::byte> untouched(oneShort.size(), std::byte { 0x5a });
    EXPECT_FALSE(TestPattern::fill(untouched, bytesPerRow, width, height, 1));
    EXPECT_FALSE(TestPattern::fill(untouched, width * 4 - 4, width, height, 1)) << "rows that overlap";
    EXPECT_EQ(untouched, std::vector<std::byte>(oneShort.size(), std::byte { 0x5a }));
}

// The surface forms work on the surface's own geometry, and a holder that may only read it is
// refused the drawing instead of faulting on it.
TEST(TestPattern, ASurfaceIsDrawnAndCheckedInItsOwnGeometry)
{
    auto surface = Surface::create(333, 7);
    ASSERT_TRUE(surface);
    ASSERT_TRUE(TestPattern::draw(**surface, 12));
    auto memory = (*surface)->map();
    ASSERT_TRUE(memory);
    EXPECT_EQ(TestPattern::firstMismatch(*memory, (*surface)->bytesPerRow(), 333, 7, 12), std::nullopt);

    auto reader = Surface::adopt(testing::reopen((*surface)->fd(), O_RDONLY), (*surface)->geometry());
    ASSERT_TRUE(reader);
    ASSERT_FALSE((*reader)->isWritable());
    EXPECT_TRUE(TestPattern::matches(**reader, 12));
    EXPECT_FALSE(TestPattern::matches(**reader, 13));
    EXPECT_EQ(TestPattern::shownFrame(**reader), 12u);
    auto refused = TestPattern::draw(**reader, 13);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EROFS);
    EXPECT_TRUE(TestPattern::matches(**surface, 12));
}

} // namespace
} // namespace kestrow
