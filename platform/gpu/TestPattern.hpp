#pragma once

// The test pattern that tools, tests, benchmarks and the demo draw into outputs, defined once so
// that every device draws the same bytes and any process can check them. The Vulkan pattern pass
// (shaders/Pattern.frag) computes exactly testPatternPixel.
//
// Pixel (x, y) for a seed is, as B, G, R, A bytes:
//   B = (x / 256 + 7 * (y / 256) + seed) mod 256,  G = y mod 256,  R = x mod 256,  A = 255.
// Every row differs from its neighbours in G and every column in R, so a wrong row pitch or a
// shifted origin shows at once; the seed tells one frame from the next.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kestrow::gpu {

std::array<std::byte, 4> testPatternPixel(uint32_t x, uint32_t y, uint32_t seed);

// Writes the pattern into width x height pixels laid out bytesPerRow apart (the CPU device's way
// of drawing it). The bytes must hold bytesPerRow * (height - 1) + 4 * width.
void fillTestPattern(std::span<std::byte> pixels, uint32_t bytesPerRow, uint32_t width, uint32_t height, uint32_t seed);

// The first pixel that differs from the pattern, as (x, y), or none.
struct PatternMismatch {
    uint32_t x = 0;
    uint32_t y = 0;
};
std::optional<PatternMismatch> findTestPatternMismatch(std::span<const std::byte> pixels, uint32_t bytesPerRow,
    uint32_t width, uint32_t height, uint32_t seed);

} // namespace kestrow::gpu
