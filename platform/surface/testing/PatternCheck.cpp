// kestrow_pattern_check WIDTH HEIGHT: reads WIDTH x HEIGHT pixels as B, G, R, A bytes, rows one
// after another, from standard input, and says whether they are one whole frame of the test
// pattern. It lets a test that decodes an image with a decoder of its own (tests/framesharing/
// check-png.py) check the pixels against the one definition instead of a copy of it.
//
// Prints "frame N" (N modulo 256) and exits 0, or names the first wrong pixel and exits 1;
// 2 for a usage error or input of the wrong length.

#include "platform/surface/TestPattern.hpp"

#include <charconv>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

using kestrow::TestPattern;

namespace {

bool parse(std::string_view text, uint32_t& value)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value > 0;
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t width = 0;
    uint32_t height = 0;
    if (argc != 3 || !parse(argv[1], width) || !parse(argv[2], height)) {
        std::cerr << "usage: kestrow_pattern_check WIDTH HEIGHT < pixels (B, G, R, A bytes)\n";
        return 2;
    }
    std::vector<char> input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (input.size() != uint64_t(width) * height * 4) {
        std::cerr << "kestrow_pattern_check: " << input.size() << " bytes, not " << width << " x " << height
                  << " pixels\n";
        return 2;
    }
    std::span pixels(reinterpret_cast<const std::byte*>(input.data()), input.size());
    if (auto frame = TestPattern::shownFrame(pixels, width * 4, width, height)) {
        std::cout << "frame " << *frame << "\n";
        return 0;
    }
    // Pixel (0, 0) names the only frame it could be; where that frame's pixels stop.
    std::cout << "not a frame of the test pattern: "
              << *TestPattern::firstMismatch(pixels, width * 4, width, height, uint64_t(pixels[0])) << "\n";
    return 1;
}
