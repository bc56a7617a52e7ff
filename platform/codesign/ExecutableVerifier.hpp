#pragma once

// Verifies the signature of an executable file and reports what it says.
//
// A result exists only when the file ends in a well-formed signature with exactly one signer whose
// signature over the signed content verifies, and the code before the signature has the signed
// length and SHA-256. The certificate chain is then checked against the anchors: chainTrusted
// holds when it verifies (to a self-signed anchor, no partial chains, validity dates checked) and
// the leaf is allowed to sign code (extended key usage codeSigning), and platformAnchor records
// whether the anchor it ends at is a platform anchor rather than an ordinary one. A signature with
// an untrusted chain still yields its facts and untrustedReason, so that `not anchor apple generic`
// and `display` work, but no requirement that asks for the anchor is met by it.
//
// The file is untrusted: every size is bounded before anything is read into memory, and its
// content reaches the property-list parser only after the CMS signature has verified. Stateless;
// callable from any thread.

#include "platform/codesign/AnchorStore.hpp"
#include "platform/codesign/CodeSignError.hpp"
#include "platform/codesign/SignatureInfo.hpp"

#include <expected>
#include <filesystem>

namespace kestrow::codesign {

class ExecutableVerifier {
public:
    // Reads through fd with pread only; the descriptor's offset is left alone.
    static std::expected<SignatureInfo, CodeSignError> verify(int fd, const AnchorStore& anchors);
    static std::expected<SignatureInfo, CodeSignError> verify(const std::filesystem::path& file, const AnchorStore& anchors);
};

} // namespace kestrow::codesign
