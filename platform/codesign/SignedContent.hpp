#pragma once

// The content that a signature signs: the signing identifier, the length and SHA-256 of the code
// before the signature, and the entitlements. It travels inside the CMS SignedData as an XML
// property list, so `openssl cms -verify -out -` shows it as text:
//   Version 1, Identifier (string), CodeLength (integer), CodeHash (data, 32 bytes),
//   Entitlements (dictionary).
// A value type; decode() treats its input as untrusted.

#include "platform/codesign/CodeSignError.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrow::codesign {

using Sha256 = std::array<unsigned char, 32>;

struct SignedContent {
    static constexpr uint64_t version = 1;

    std::string identifier;
    uint64_t codeLength = 0;
    Sha256 codeHash {};
    std::string entitlementsXml;  // an XML property list whose top level is a dictionary

    std::expected<std::string, CodeSignError> encode() const;
    static std::expected<SignedContent, CodeSignError> decode(std::string_view xml);
};

} // namespace kestrow::codesign
