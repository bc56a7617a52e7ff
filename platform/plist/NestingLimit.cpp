#include "platform/plist/NestingLimit.hpp"

#include <cstdint>

namespace kestrow::plist {

bool xmlNestingWithin(std::span<const std::byte> data, size_t maxDepth)
{
    auto at = [&](size_t index) { return static_cast<char>(data[index]); };
    size_t depth = 0;
    for (size_t index = 0; index < data.size(); ++index) {
        if (at(index) != '<' || index + 1 >= data.size())
            continue;
        char next = at(index + 1);
        if (next == '/') {
            if (depth > 0)
                --depth;
            continue;
        }
        if (next == '?' || next == '!')
            continue;
        size_t end = index + 1;
        while (end < data.size() && at(end) != '>')
            ++end;
        if (end == data.size())
            return true; // unterminated tag: libplist refuses the text anyway
        if (at(end - 1) != '/' && ++depth > maxDepth)
            return false;
        index = end;
    }
    return true;
}

bool binaryObjectCountWithin(std::span<const std::byte> data, size_t maxObjects)
{
    // The trailer is the last 32 bytes: 6 unused, offset size, reference size, then big-endian
    // 64-bit object count, top object and offset-table position.
    constexpr size_t headerSize = 8;
    constexpr size_t trailerSize = 32;
    if (data.size() < headerSize + trailerSize)
        return true; // too short to be a binary list: libplist refuses it anyway
    auto trailer = data.subspan(data.size() - trailerSize);
    uint64_t objectCount = 0;
    for (size_t index = 8; index < 16; ++index)
        objectCount = (objectCount << 8) | static_cast<uint8_t>(trailer[index]);
    return objectCount <= maxObjects;
}

} // namespace kestrow::plist
