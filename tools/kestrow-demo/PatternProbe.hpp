#pragma once

// Recognises the two moving test patterns that the demo's frames carry: the one the demo's own
// publisher draws on its GPU device (gpu::TestPattern) and the one kestrow-fs-publish draws
// (framesharing::TestPattern). Both repeat every 256 frames, and each tells its phase by pixel
// (0, 0), so one look at a frame says whether it is whole and which phase it shows.
//
// A frame read while its publisher draws the next one may mix two phases; it is then not
// recognised, which costs the viewer one sample, not a fault.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrow {
class Surface;
}

class PatternProbe {
public:
    enum class Pattern { demoPublisher, frameSharingTool };

    struct Match {
        Pattern pattern;
        uint32_t phase; // the frame number modulo 256
    };

    // None when the surface holds neither pattern whole (or cannot be mapped).
    static std::optional<Match> identify(kestrow::Surface& surface);

    static std::string_view name(Pattern pattern);
};
