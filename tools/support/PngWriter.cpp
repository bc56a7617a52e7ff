/*
 * Checks that the pixels cover all the rows, then has libpng write the file and passes its error
 * text back.
 */
#include "tools/support/PngWriter.hpp"

#include <png.h>

std::string PngWriter::write(const std::string& path, uint32_t width, uint32_t height, uint32_t bytesPerRow,
    std::span<const std::byte> pixels)
{
    // Multiplied in 64 bits, as 65536 * 65536 would wrap to 0 in 32 and pass.
    if (uint64_t(bytesPerRow) * height > pixels.size() || bytesPerRow < uint64_t(width) * 4)
        return "the frame is smaller than its size says";
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_BGRA;
    if (!png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), static_cast<png_int_32>(bytesPerRow), nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return message;
    }
    return {};
}
