/*
 * Copies pixel rows between two blocks of memory whose strides may differ. copySurface requires
 * matching shapes, maps both surfaces and hands the spans to copyRows, which tests both extents
 * before its loop starts. Bytes between the end of a row and the start of the next are neither
 * read nor written.
 */
#include "platform/surface/SurfaceCopy.hpp"

#include <bit>
#include <cstring>

namespace kestrow {

namespace {

static_assert(std::endian::native == std::endian::little, "the opaque alpha byte is set as the top byte of a 32-bit pixel");

// Whether `rows` rows of rowBytes, stride apart, fit in size bytes; all in 64 bits.
bool fits(uint64_t size, uint64_t stride, PixelRows extent)
{
    // Zero rows need no memory, and rows - 1 below would wrap around.
    if (extent.rows == 0)
        return true;
    // The last row needs only rowBytes, not a whole stride: 3 rows of 40 bytes, 64 apart, take 2 *
    // 64 + 40 = 168 bytes.
    return stride >= extent.rowBytes && (uint64_t(extent.rows) - 1) * stride + extent.rowBytes <= size;
}

} // namespace

bool copyRows(std::span<const std::byte> from, uint64_t fromStride, std::span<std::byte> to, uint64_t toStride,
    PixelRows extent, AlphaHandling alpha)
{
    if (!fits(from.size(), fromStride, extent) || !fits(to.size(), toStride, extent))
        return false;
    // The opaque loop moves 4 bytes per step, so a 6-byte row would be overrun by 2 on its second
    // step.
    if (alpha == AlphaHandling::opaque && extent.rowBytes % 4 != 0)
        return false;
    for (uint32_t y = 0; y < extent.rows; ++y) {
        const std::byte* source = from.data() + uint64_t(y) * fromStride;
        std::byte* target = to.data() + uint64_t(y) * toStride;
        if (alpha == AlphaHandling::kept) {
            std::memcpy(target, source, extent.rowBytes);
            continue;
        }
        for (uint32_t x = 0; x < extent.rowBytes; x += 4) {
            uint32_t pixel;
            std::memcpy(&pixel, source + x, 4);
            pixel |= 0xff000000u; // the fourth byte in memory, on this little-endian machine
            std::memcpy(target + x, &pixel, 4);
        }
    }
    return true;
}

bool copySurface(Surface& from, Surface& to)
{
    if (from.width() != to.width() || from.height() != to.height() || from.bytesPerElement() != to.bytesPerElement()
        || !to.isWritable())
        return false;
    auto source = from.map();
    auto target = to.map();
    if (!source || !target)
        return false;
    PixelRows extent { uint32_t(uint64_t(from.width()) * from.bytesPerElement()), from.height() };
    return copyRows(*source, from.bytesPerRow(), *target, to.bytesPerRow(), extent);
}

} // namespace kestrow
