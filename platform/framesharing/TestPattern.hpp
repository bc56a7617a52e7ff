#pragma once

// The moving test pattern that kestrow-fs-publish draws and that tests check on the receiving
// side: diagonal colour ramps that move with the frame number over a checkerboard, opaque.
// Every pixel is a function of its position and the frame number, so a receiver can tell whether
// it holds exactly frame n. The pattern repeats every 256 frames.

#include "platform/surface/Surface.hpp"

#include <array>
#include <cstdint>

namespace kestrow::framesharing {

class TestPattern {
public:
    // Bytes of pixel (x, y) of frame n in B, G, R, A order.
    static std::array<uint8_t, 4> pixel(uint32_t x, uint32_t y, uint64_t frame);

    // Draws frame n into a writable 'BGRA' surface; fails when it cannot be mapped.
    static std::expected<void, Error> draw(Surface& surface, uint64_t frame);
    // Whether the surface holds exactly frame n (false when it cannot be mapped).
    static bool matches(Surface& surface, uint64_t frame);
};

} // namespace kestrow::framesharing
