#pragma once

// Writes one BGRA frame to a PNG file (8-bit RGBA, as every viewer reads it), through libpng's
// simplified API. The caller keeps the pixels as they are until it returns (a held frame: the
// server draws into other surfaces meanwhile).

#include <cstdint>
#include <span>
#include <string>

class PngWriter {
public:
    // Rows of width * 4 bytes (B, G, R, A), one after another with bytesPerRow between starts.
    // Returns an empty string on success, else what went wrong.
    static std::string write(const std::string& path, uint32_t width, uint32_t height, uint32_t bytesPerRow,
        std::span<const std::byte> pixels);
};
