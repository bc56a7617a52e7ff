/*
 * Computes a test image pixel by pixel; drawing and checking share that one function, so they
 * can't disagree about a frame's content.
 */
#include "platform/framesharing/TestPattern.hpp"

#include <cstring>

namespace kestrow::framesharing {

std::array<uint8_t, 4> TestPattern::pixel(uint32_t x, uint32_t y, uint64_t frame)
{
    // Dropping the upper half is harmless, since the results depend on the low eight bits alone.
    auto shift = static_cast<uint32_t>(frame);
    // Squares of 32 pixels swap shade every 16 frames: pixel (0, 0) is dark in frames 0 to 15 and
    // light from 16 to 31.
    bool light = ((x / 32 + y / 32 + shift / 16) & 1) != 0;
    return {
        static_cast<uint8_t>(x + 2 * shift),
        static_cast<uint8_t>(y + shift),
        static_cast<uint8_t>(light ? 0xe0 : 0x20),
        0xff,
    };
}

std::expected<void, Error> TestPattern::draw(Surface& surface, uint64_t frame)
{
    auto memory = surface.map();
    if (!memory)
        return std::unexpected(memory.error());
    for (uint32_t y = 0; y < surface.height(); ++y) {
        // Rows advance by bytesPerRow, which may exceed width times 4; padding is left unwritten,
        // and matches() ignores it likewise.
        auto* row = memory->data() + size_t(y) * surface.bytesPerRow();
        for (uint32_t x = 0; x < surface.width(); ++x) {
            auto value = pixel(x, y, frame);
            std::memcpy(row + size_t(x) * 4, value.data(), 4);
        }
    }
    return {};
}

bool TestPattern::matches(Surface& surface, uint64_t frame)
{
    auto memory = surface.map();
    if (!memory)
        return false;
    for (uint32_t y = 0; y < surface.height(); ++y) {
        const auto* row = memory->data() + size_t(y) * surface.bytesPerRow();
        for (uint32_t x = 0; x < surface.width(); ++x) {
            auto value = pixel(x, y, frame);
            if (std::memcmp(row + size_t(x) * 4, value.data(), 4) != 0)
                return false;
        }
    }
    return true;
}

} // namespace kestrow::framesharing
