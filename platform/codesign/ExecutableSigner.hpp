#pragma once

// Signs an ELF executable in place: the code (the file without any earlier signature) gets a CMS
// SignedData appended, signed by the identity over the content described in SignedContent.hpp,
// carrying the identity's certificates, followed by the trailer of SignatureTrailer.hpp.
//
// The signed file is written beside the original and renamed over it, so a program that is
// running, or a reader that has the old file open, never sees a half-written file. The file's
// permission bits are kept. Signing a signed file replaces its signature.

#include "platform/codesign/CodeSignError.hpp"
#include "platform/codesign/Entitlements.hpp"
#include "platform/codesign/SigningIdentity.hpp"

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kestrow::codesign {

class ExecutableSigner {
public:
    static constexpr size_t maximumIdentifierLength = 255;

    // The identifier must be 1 to 255 bytes without control characters.
    static std::expected<void, CodeSignError> sign(const std::filesystem::path& executable,
        const SigningIdentity& identity, std::string_view identifier, const Entitlements& entitlements);
    // The CMS SignedData (DER) over content, by identity, carrying its chain.
    static std::expected<std::vector<std::byte>, CodeSignError> signedData(const std::string& content, const SigningIdentity& identity);
};

} // namespace kestrow::codesign
