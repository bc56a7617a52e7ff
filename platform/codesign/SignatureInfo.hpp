#pragma once

// What a verified signature says about a program: the facts that requirement texts are evaluated
// against. It exists only for a signature whose signed data verified and whose signed hash matches
// the code; whether its certificate chain reaches a trust anchor is the separate fact chainTrusted.
// An immutable value once built; shared between threads through shared_ptr<const SignatureInfo>.

#include "platform/codesign/Entitlements.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestrow::codesign {

struct CertificateSummary {
    std::string subject;            // RFC 2253 form
    std::string issuer;             // RFC 2253 form
    std::string sha256Fingerprint;  // upper-case hex pairs joined by ':'
};

struct SignatureInfo {
    std::string identifier;
    // The first organisational unit of the leaf certificate's subject: the signing team.
    std::optional<std::string> leafSubjectOu;
    // Dotted object identifiers of every extension of the leaf certificate.
    std::vector<std::string> leafExtensionOids;
    Entitlements entitlements;
    // Leaf first. When chainTrusted, the chain as verified, ending with the anchor; otherwise the
    // certificates the signature carries, leaf first.
    std::vector<CertificateSummary> chain;
    // The chain verifies to one of the platform's trust anchors and the leaf may sign code.
    bool chainTrusted = false;
    // The chain verifies to a platform anchor (see AnchorStore.hpp), not merely an ordinary one.
    // Never true unless chainTrusted.
    bool platformAnchor = false;
    // When the chain is not trusted: why, in a few words (as the certificate verification put it,
    // or that the leaf may not sign code).
    std::string untrustedReason;
};

} // namespace kestrow::codesign
