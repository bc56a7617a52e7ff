#pragma once

#include "platform/system/Export.hpp"

// What a texture should be: a plain value that callers fill in and pass to Device::newTexture.
// The numeric values of the pixel format, usage bits and storage mode are fixed: they are the
// ones the rest of the system and its peers already use.

#include <cstdint>

namespace kestrow::gpu {

enum class PixelFormat : uint64_t {
    invalid = 0,
    bgra8Unorm = 80,
};

// A bit set: combine with |, test with contains().
enum class TextureUsage : uint64_t {
    unknown = 0,
    shaderRead = 1,
    shaderWrite = 2,
    renderTarget = 4,
};

constexpr TextureUsage operator|(TextureUsage a, TextureUsage b)
{
    return static_cast<TextureUsage>(static_cast<uint64_t>(a) | static_cast<uint64_t>(b));
}

constexpr bool contains(TextureUsage set, TextureUsage bits)
{
    return (static_cast<uint64_t>(set) & static_cast<uint64_t>(bits)) == static_cast<uint64_t>(bits);
}

constexpr bool intersects(TextureUsage set, TextureUsage bits)
{
    return (static_cast<uint64_t>(set) & static_cast<uint64_t>(bits)) != 0;
}

// Only shared storage is defined: a texture over a surface lives in memory that the CPU and
// other processes see.
enum class StorageMode : uint64_t {
    shared = 0,
};

enum class Mipmapped : bool { no, yes };

struct KESTROW_EXPORT TextureDescriptor {
    PixelFormat pixelFormat = PixelFormat::invalid;
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t mipmapLevelCount = 1;
    TextureUsage usage = TextureUsage::shaderRead;
    StorageMode storageMode = StorageMode::shared;

    // A two-dimensional texture; mipmapped gives it the full chain of levels down to 1 x 1.
    static TextureDescriptor texture2DDescriptor(PixelFormat pixelFormat, uint32_t width, uint32_t height,
        Mipmapped mipmapped);

    bool operator==(const TextureDescriptor&) const = default;
};

} // namespace kestrow::gpu
