/*
 * Converts the trailer to and from its 16 bytes and works out from it where the code ends in a
 * file.
 */
#include "platform/codesign/SignatureTrailer.hpp"

#include <cstring>

namespace kestrow::codesign {

std::array<std::byte, SignatureTrailer::size> SignatureTrailer::encode() const
{
    std::array<std::byte, size> bytes {};
    // Shifting fixes the byte order whatever the host's: 0x1234 is stored as 34 12 and six zero
    // bytes.
    for (size_t i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::byte>((signedDataSize >> (8 * i)) & 0xff);
    std::memcpy(bytes.data() + 8, magic.data(), magic.size());
    return bytes;
}

std::optional<SignatureTrailer> SignatureTrailer::decode(std::span<const std::byte, size> bytes)
{
    if (std::memcmp(bytes.data() + 8, magic.data(), magic.size()) != 0)
        return std::nullopt;
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i)
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return SignatureTrailer { value };
}

std::optional<uint64_t> SignatureTrailer::codeLength(uint64_t fileSize) const
{
    // fileSize < size is tested before the subtraction, which could otherwise wrap around; 5000
    // bytes with 984 of signed data leave 4000 of code.
    if (signedDataSize == 0 || signedDataSize > maximumSignedDataSize || fileSize < size
        || signedDataSize > fileSize - size)
        return std::nullopt;
    return fileSize - size - signedDataSize;
}

} // namespace kestrow::codesign
