#pragma once

// Verifies the signature of an executable file and reports what it says.
//
// A result exists only when the file ends in a well-formed signature with exactly one signer whose
// signature over the signed content verifies, and the code before the signature has the signed
// length and SHA-256. The work comes in two steps, cheap first: readSignature reads and verifies
// the signature and its chain (a few kilobytes, whatever the file's size), verifyCode hashes the
// code. A caller that judges peers asks its requirement of the signature's facts before it pays
// for the hash (ProcessVerifier), so a program signed by a stranger costs no hashing at all. The certificate chain is then checked against the anchors: chainTrusted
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
#include "platform/codesign/SignedContent.hpp"

#include <expected>
#include <filesystem>
#include <functional>

namespace kestrow::codesign {

// A signature whose signed data verified, with what it says the code is. Its facts hold for the
// file only once verifyCode has passed.
struct SignedCode {
    SignatureInfo info;
    uint64_t codeLength = 0;
    Sha256 codeHash {};
};

class ExecutableVerifier {
public:
    static std::expected<SignedCode, CodeSignError> readSignature(int fd, const AnchorStore& anchors);
    // Hashes the code before the signature; gives up, failing with Cancelled, once stopped() says
    // so (asked between chunks).
    static std::expected<void, CodeSignError> verifyCode(int fd, const SignedCode& signature,
        const std::function<bool()>& stopped = {});
    // Both steps.
    // Reads through fd with pread only; the descriptor's offset is left alone.
    static std::expected<SignatureInfo, CodeSignError> verify(int fd, const AnchorStore& anchors);
    static std::expected<SignatureInfo, CodeSignError> verify(const std::filesystem::path& file, const AnchorStore& anchors);
};

} // namespace kestrow::codesign
