#pragma once

// The one copy of pixel rows in the system, for the places where memory cannot be shared: each
// row moved once, both sides' strides honoured, and every extent checked against the memory it
// names before a byte moves. A copy that does not fit is refused whole and touches nothing.

#include "platform/surface/Surface.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrow {

struct PixelRows {
    uint32_t rowBytes = 0; // bytes of one row that are copied
    uint32_t rows = 0;
};

enum class AlphaHandling {
    kept,
    // The source's fourth byte of each 4-byte pixel is undefined (BGRx): it becomes 0xFF, so no
    // reader of the target sees a pixel that is not opaque.
    opaque,
};

// Copies rows of `extent` from memory whose rows are fromStride apart into memory whose rows are
// toStride apart. False when either side is too small for them, or a stride is below rowBytes.
bool copyRows(std::span<const std::byte> from, uint64_t fromStride, std::span<std::byte> to, uint64_t toStride,
    PixelRows extent, AlphaHandling alpha = AlphaHandling::kept);

// Copies one surface's pixels into another of the same width, height and element size. False
// when they differ or either cannot be mapped (the target must be writable).
bool copySurface(Surface& from, Surface& to);

} // namespace kestrow
