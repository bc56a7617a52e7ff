/*
 * Draws numbered frames whose pixels follow from position and frame number alone, and checks
 * memory against them. fill and firstMismatch both take their values from pixel, so drawing and
 * checking agree by construction. shownFrame reads a candidate number from the first byte and has
 * firstMismatch confirm it over the whole image. The Surface forms map the surface and pass its
 * geometry to the span forms.
 */
#include "platform/surface/TestPattern.hpp"

#include "platform/surface/Surface.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace kestrow {

std::array<std::byte, 4> TestPattern::pixel(uint32_t x, uint32_t y, uint64_t frame)
{
    // Converting to std::byte keeps the low 8 bits, which is the modulo 256. For x = 300, y = 520,
    // frame = 250, blue is 1 + 14 + 250 = 265, stored as 9; green is 8 and red 44.
    return {
        std::byte(x / 256 + 7 * (y / 256) + frame),
        std::byte(y),
        std::byte(x),
        std::byte { 255 },
    };
}

bool TestPattern::fill(std::span<std::byte> pixels, uint32_t bytesPerRow, uint32_t width, uint32_t height, uint64_t frame)
{
    uint64_t rowBytes = uint64_t(width) * 4;
    if (height == 0 || width == 0)
        return true;
    // Height is at least 1 here, so height - 1 cannot wrap. The last row needs no padding: 5 x 3
    // pixels with rows 32 apart take 2 * 32 + 20 = 84 bytes.
    if (bytesPerRow < rowBytes || uint64_t(height - 1) * bytesPerRow + rowBytes > pixels.size())
        return false;
    for (uint32_t y = 0; y < height; ++y) {
        auto* row = pixels.data() + uint64_t(y) * bytesPerRow;
        for (uint32_t x = 0; x < width; ++x) {
            auto value = pixel(x, y, frame);
            std::memcpy(row + 4 * size_t(x), value.data(), value.size());
        }
    }
    return true;
}

std::optional<TestPattern::Mismatch> TestPattern::firstMismatch(std::span<const std::byte> pixels, uint32_t bytesPerRow,
    uint32_t width, uint32_t height, uint64_t frame)
{
    for (uint32_t y = 0; y < height; ++y) {
        uint64_t start = uint64_t(y) * bytesPerRow;
        // The pixels of this row that lie in the memory; the first one that does not is the mismatch.
        uint64_t inMemory = start < pixels.size() ? std::min<uint64_t>(width, (pixels.size() - start) / 4) : 0;
        for (uint32_t x = 0; x < inMemory; ++x) {
            auto value = pixel(x, y, frame);
            if (std::memcmp(pixels.data() + start + 4 * uint64_t(x), value.data(), value.size()) != 0)
                return Mismatch { x, y };
        }
        // Tested after the loop, so a wrong pixel earlier in the row is reported before a missing
        // one.
        if (inMemory < width)
            return Mismatch { uint32_t(inMemory), y };
    }
    return std::nullopt;
}

std::optional<uint32_t> TestPattern::shownFrame(std::span<const std::byte> pixels, uint32_t bytesPerRow, uint32_t width,
    uint32_t height)
{
    // Empty memory has no pixels[0] to read, and with a zero side firstMismatch would find nothing
    // wrong and confirm whatever the first byte held.
    if (width == 0 || height == 0 || pixels.empty())
        return std::nullopt;
    // Pixel (0, 0) has blue n mod 256; only that frame can be the one every pixel shows.
    auto candidate = uint32_t(pixels[0]);
    if (firstMismatch(pixels, bytesPerRow, width, height, candidate))
        return std::nullopt;
    return candidate;
}

std::expected<void, Error> TestPattern::draw(Surface& surface, uint64_t frame)
{
    // A read-only surface can still be mapped, so a successful map() does not show that fill may
    // write.
    if (!surface.isWritable())
        return std::unexpected(Error::withCode("TestPattern::draw", EROFS));
    auto memory = surface.map();
    if (!memory)
        return std::unexpected(memory.error());
    if (!fill(*memory, surface.bytesPerRow(), surface.width(), surface.height(), frame))
        return std::unexpected(Error::withCode("TestPattern::draw", EINVAL));
    return {};
}

std::optional<TestPattern::Mismatch> TestPattern::firstMismatch(Surface& surface, uint64_t frame)
{
    auto memory = surface.map();
    // An empty optional would mean a match, so a failed mapping is reported as a mismatch at (0,
    // 0).
    if (!memory)
        return Mismatch {};
    return firstMismatch(*memory, surface.bytesPerRow(), surface.width(), surface.height(), frame);
}

std::optional<uint32_t> TestPattern::shownFrame(Surface& surface)
{
    auto memory = surface.map();
    if (!memory)
        return std::nullopt;
    return shownFrame(*memory, surface.bytesPerRow(), surface.width(), surface.height());
}

std::ostream& operator<<(std::ostream& out, const TestPattern::Mismatch& mismatch)
{
    return out << "first wrong pixel at (" << mismatch.x << ", " << mismatch.y << ")";
}

} // namespace kestrow
