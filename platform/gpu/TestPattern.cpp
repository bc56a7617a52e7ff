/*
 * Derives each pixel from its coordinates and the seed alone. Filling and checking both go through
 * testPatternPixel, so the two cannot disagree about a byte.
 */
#include "platform/gpu/TestPattern.hpp"

#include <cstring>

namespace kestrow::gpu {

std::array<std::byte, 4> testPatternPixel(uint32_t x, uint32_t y, uint32_t seed)
{
    // std::byte keeps the low eight bits of each sum. For x = 300, y = 260 and seed = 5, B is 1 +
    // 7 + 5 = 13, G is 4 and R is 44.
    return {
        std::byte(x / 256 + 7 * (y / 256) + seed),
        std::byte(y),
        std::byte(x),
        std::byte { 255 },
    };
}

void fillTestPattern(std::span<std::byte> pixels, uint32_t bytesPerRow, uint32_t width, uint32_t height, uint32_t seed)
{
    for (uint32_t y = 0; y < height; ++y) {
        // Widened before multiplying, since a 32-bit product could wrap for a large image.
        auto* row = pixels.data() + size_t(y) * bytesPerRow;
        for (uint32_t x = 0; x < width; ++x) {
            auto pixel = testPatternPixel(x, y, seed);
            std::memcpy(row + 4 * size_t(x), pixel.data(), pixel.size());
        }
    }
}

std::optional<PatternMismatch> findTestPatternMismatch(std::span<const std::byte> pixels, uint32_t bytesPerRow,
    uint32_t width, uint32_t height, uint32_t seed)
{
    for (uint32_t y = 0; y < height; ++y) {
        const auto* row = pixels.data() + size_t(y) * bytesPerRow;
        for (uint32_t x = 0; x < width; ++x) {
            auto pixel = testPatternPixel(x, y, seed);
            if (std::memcmp(row + 4 * size_t(x), pixel.data(), pixel.size()) != 0)
                return PatternMismatch { x, y };
        }
    }
    return std::nullopt;
}

} // namespace kestrow::gpu
