#pragma once

// The fixed-size trailer that ends a signed executable and says where its signature begins.
//
// A signed file is laid out as
//   [code: every byte that was signed] [signed data: CMS SignedData, DER] [trailer: 16 bytes]
// and the trailer is the signed data's size (unsigned 64-bit, little-endian) followed by an 8-byte
// magic. The trailer itself is not signed; the signed content records the code's length, so a
// trailer that lies about the size makes verification fail.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kestrow::codesign {

struct SignatureTrailer {
    static constexpr size_t size = 16;
    static constexpr std::array<char, 8> magic { 'K', 'S', 'T', 'R', 'W', 'S', 'G', '1' };
    // Far above any real signature (a few kilobytes), low enough to read whole into memory.
    static constexpr uint64_t maximumSignedDataSize = 1024 * 1024;

    uint64_t signedDataSize = 0;

    std::array<std::byte, size> encode() const;

    // Nothing when the bytes do not end in the magic (an unsigned file). The size is returned as
    // read; whether it fits the file is the reader's check.
    static std::optional<SignatureTrailer> decode(std::span<const std::byte, size> bytes);

    // Where the signed data begins in a file of fileSize bytes, or nothing when this trailer's
    // size is zero, above the bound or larger than the file allows.
    std::optional<uint64_t> codeLength(uint64_t fileSize) const;
};

} // namespace kestrow::codesign
