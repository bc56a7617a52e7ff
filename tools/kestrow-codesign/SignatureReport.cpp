/*
 * Puts a verification result into words. printSummary writes the labelled lines and gets its trust
 * line from trustDescription, which looks up the last certificate of the chain among the loaded
 * anchors to name the file the trust comes from.
 */
#include "tools/kestrow-codesign/SignatureReport.hpp"

namespace kestrow::codesigntool {

using namespace kestrow::codesign;

std::string trustDescription(const SignatureInfo& signature, const AnchorStore& anchors)
{
    if (!signature.chainTrusted)
        return "no (" + signature.untrustedReason + ")";
    std::string text = signature.platformAnchor ? "yes, chain to a platform anchor" : "yes, chain to an ordinary anchor";
    // A trusted signature may come without a chain; returning here keeps back() from being called
    // on an empty vector.
    if (signature.chain.empty())
        return text;
    const CertificateSummary& root = signature.chain.back();
    text += ": " + root.subject;
    // When no anchor has the root's fingerprint, the text names the subject alone.
    for (const auto& anchor : anchors.anchors()) {
        if (anchor.summary.sha256Fingerprint == root.sha256Fingerprint)
            return text + " (" + anchor.file.string() + ")";
    }
    return text;
}

void printSummary(std::ostream& out, const SignatureInfo& signature, const AnchorStore& anchors)
{
    out << "Identifier: " << signature.identifier << "\n"
        << "Team: " << signature.leafSubjectOu.value_or("(none: the leaf has no subject OU)") << "\n";
    if (!signature.chain.empty())
        out << "Signer: " << signature.chain.front().subject << "\n";
    out << "Trusted: " << trustDescription(signature, anchors) << "\n";
    const auto& entitlements = signature.entitlements.strings();
    if (entitlements.empty())
        out << "Entitlements: (none)\n";
    bool first = true;
    // Only the first key follows the label; later ones are indented by its 14 characters so that
    // the keys line up.
    for (const auto& [key, values] : entitlements) {
        out << (first ? "Entitlements: " : "              ") << key << " =";
        for (const auto& value : values)
            out << " " << value;
        if (values.empty())
            out << " (not text)";
        out << "\n";
        first = false;
    }
}

} // namespace kestrow::codesigntool
