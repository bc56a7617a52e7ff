#pragma once

// The test pattern: what the tools, tests, benchmarks and the demo draw as a frame and check on
// the receiving side, defined once so that every drawer writes the same bytes and any process can
// check them. The CPU draws it here; the GPU draws it with the Vulkan pattern pass, whose fragment
// shader (platform/gpu/shaders/Pattern.frag) computes exactly pixel().
//
// Pixel (x, y) of frame n is, as B, G, R, A bytes:
//   B = (x / 256 + 7 * (y / 256) + n) mod 256,  G = y mod 256,  R = x mod 256,  A = 255.
// Every row differs from its neighbours in G and every column in R, so a wrong row pitch or a
// shifted origin shows at once. Every pixel of frame n differs in B from the same pixel of any
// frame that is not n modulo 256, so consecutive frames differ everywhere and a frame that mixes
// two of them (torn) is neither. Frames 256 apart are the same: a receiver that is not told the
// number reads it, modulo 256, from the blue of pixel (0, 0) (shownFrame). An origin shifted by
// whole blocks of 256 pixels reads as another frame (256 columns as frame n + 1, 256 rows as
// n + 7), which only a check that knows the frame's number tells from frame n.
//
// Pixels are 4 bytes each, width x height of them, rows bytesPerRow apart. The memory they are in
// is never overrun: fill() draws nothing into memory too small for them, and a check reports a
// pixel that lies outside the memory as the mismatch. Everything here may be called from any
// thread; the memory is the caller's to keep still while it is drawn or checked.

#include "platform/system/Error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>

namespace kestrow {

class Surface;

class TestPattern {
public:
    static std::array<std::byte, 4> pixel(uint32_t x, uint32_t y, uint64_t frame);

    // Draws frame n. False, with nothing drawn, when the memory cannot hold the pixels
    // (bytesPerRow * (height - 1) + 4 * width bytes) or the rows are closer than 4 * width.
    static bool fill(std::span<std::byte> pixels, uint32_t bytesPerRow, uint32_t width, uint32_t height, uint64_t frame);

    // The first pixel, row after row, that is not frame n's; none when every one is.
    struct Mismatch {
        uint32_t x = 0;
        uint32_t y = 0;

        bool operator==(const Mismatch&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Mismatch& mismatch);
    };
    static std::optional<Mismatch> firstMismatch(std::span<const std::byte> pixels, uint32_t bytesPerRow, uint32_t width,
        uint32_t height, uint64_t frame);

    // The frame, modulo 256 (0 to 255), that every pixel shows; none for anything else, a torn
    // frame included.
    static std::optional<uint32_t> shownFrame(std::span<const std::byte> pixels, uint32_t bytesPerRow, uint32_t width,
        uint32_t height);

    // The same over a surface's own geometry. Drawing needs a writable surface (EROFS otherwise);
    // a surface that cannot be mapped fails, matches nothing, and shows no frame.
    static std::expected<void, Error> draw(Surface& surface, uint64_t frame);
    static std::optional<Mismatch> firstMismatch(Surface& surface, uint64_t frame);
    static bool matches(Surface& surface, uint64_t frame) { return !firstMismatch(surface, frame); }
    static std::optional<uint32_t> shownFrame(Surface& surface);
};

} // namespace kestrow
