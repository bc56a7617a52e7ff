/*
 * Tells which known test pattern fills a surface: the first pixel suggests a phase for each
 * pattern, and the whole surface is then compared with it.
 */
#include "PatternProbe.hpp"

#include "platform/framesharing/TestPattern.hpp"
#include "platform/gpu/TestPattern.hpp"
#include "platform/surface/Surface.hpp"

using namespace kestrow;

std::optional<PatternProbe::Match> PatternProbe::identify(Surface& surface)
{
    auto memory = surface.map();
    // The reads below need the first pixel's bytes, so a failed or tiny mapping matches nothing.
    if (!memory || memory->size() < 4)
        return std::nullopt;
    // Pixel (0, 0) is B, G, R, A: the demo pattern's phase is its blue, the tool pattern's its green.
    auto blue = static_cast<uint32_t>((*memory)[0]);
    auto green = static_cast<uint32_t>((*memory)[1]);
    // No mismatch means a match. This pattern is tried first and wins if both would fit.
    if (!gpu::findTestPatternMismatch(*memory, surface.bytesPerRow(), surface.width(), surface.height(), blue))
        return Match { Pattern::demoPublisher, blue };
    if (framesharing::TestPattern::matches(surface, green))
        return Match { Pattern::frameSharingTool, green };
    return std::nullopt;
}

std::string_view PatternProbe::name(Pattern pattern)
{
    switch (pattern) {
    case Pattern::demoPublisher:
        return "the demo publisher's pattern";
    case Pattern::frameSharingTool:
        return "kestrow-fs-publish's pattern";
    }
    return "?";
}
