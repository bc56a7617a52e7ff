#pragma once

// What this layer reads out of an X.509 certificate for display and for requirements; also used by
// the kestrow-codesign tool. Pure functions of the certificate.

#include "platform/codesign/OpenSslTypes.hpp"
#include "platform/codesign/SignatureInfo.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestrow::codesign {

// Subject and issuer in RFC 2253 form and the SHA-256 fingerprint.
CertificateSummary summarize(X509* certificate);

// The first organisational unit of the subject, as UTF-8.
std::optional<std::string> firstOrganizationalUnit(X509* certificate);

// Dotted object identifiers of every extension.
std::vector<std::string> extensionOids(X509* certificate);

} // namespace kestrow::codesign
