/*
 * Checks the verdict and the exact wording RequirementVerdict gives for a requirement and a
 * signature. Each parameterised case starts from clientSignature(), which meets clientRequirement,
 * applies its change and compares the whole reason. Reasons quote requirements in canonical text,
 * so a change in how Requirement prints itself shows up here as well. The last test takes the
 * other route, where the reason comes from a parse error and no signature is involved.
 */
#include "platform/codesign/RequirementVerdict.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace kestrow::codesign {
namespace {

// Three conditions joined by and: the anchor, the team and the group. The team condition is an or
// of two branches, so it fails only when both do.
constexpr const char* clientRequirement
    = "anchor apple generic and (certificate leaf[subject.OU] = \"T1\" or ((certificate leaf[field.1.2.840.113635.100.6.1.9] "
      "exists or certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists) and "
      "entitlement[\"com.apple.developer.team-identifier\"] = \"T1\")) and "
      "entitlement[\"com.apple.security.application-groups\"] = \"T1.grp\"";

// A client of team T1, identifier a.b-c, signed under an ordinary anchor by a leaf that also
// carries the first marker extension, with the group and team-identifier entitlements.
SignatureInfo clientSignature()
{
    SignatureInfo signature;
    signature.identifier = "a.b-c";
    signature.leafSubjectOu = "T1";
    signature.leafExtensionOids = { "1.2.840.113635.100.6.1.9" };
    auto entitlements = Entitlements::fromXml("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                                              "<key>com.apple.security.application-groups</key><array><string>T1.grp</string></array>"
                                              "<key>com.apple.developer.team-identifier</key><string>T1</string></dict></plist>");
    EXPECT_TRUE(entitlements.has_value());
    signature.entitlements = entitlements.value_or(Entitlements());
    // platformAnchor is not set here; the cases that leave it alone expect the wording "ordinary
    // anchor".
    signature.chainTrusted = true;
    return signature;
}

// The first initialiser of each case is its name, which goes to the NamedCase base.
struct VerdictCase : kestrow::testing::NamedCase {
    // Applied to a fresh clientSignature(), so no case sees another's change.
    std::function<void(SignatureInfo&)> change;
    const char* requirement;
    const char* reason;  // empty: satisfied
};

class RequirementVerdictTest : public ::testing::TestWithParam<VerdictCase> { };

TEST_P(RequirementVerdictTest, NamesTheUnmetClauseAndWhatTheSignatureHas)
{
    SignatureInfo signature = clientSignature();
    GetParam().change(signature);
    auto requirement = Requirement::parse(GetParam().requirement);
    ASSERT_TRUE(requirement.has_value()) << requirement.error().message;
    auto verdict = RequirementVerdict::of(*requirement, signature);
    // The flag and the text are checked separately, so a satisfied verdict with a leftover reason
    // fails too.
    EXPECT_EQ(verdict.satisfied, std::string(GetParam().reason).empty());
    EXPECT_EQ(verdict.reason, GetParam().reason);
}

// With several conditions joined by and, the reason quotes just the unmet one. For team T2 the
// subject branch fails, and the marker branch fails because the anchor is not a platform anchor,
// so the whole or is quoted, without the parentheses that precedence makes redundant. In the
// negation case both inner conditions hold, so the reason quotes the entire not and describes the
// signature. In the escaping case the newline becomes \x0a with exactly two hex digits, and the b
// after it is the identifier's own letter.
INSTANTIATE_TEST_SUITE_P(Reasons, RequirementVerdictTest,
    ::testing::Values(VerdictCase { "TheTeamsClient", [](SignatureInfo&) {}, clientRequirement, "" },
        VerdictCase { "UntrustedAnchor", [](SignatureInfo& s) { s.chainTrusted = false; s.untrustedReason = "unable to get local issuer certificate"; },
            clientRequirement, "requirement not met: anchor apple generic (untrusted anchor (unable to get local issuer certificate))" },
        VerdictCase { "OtherTeamWithAMarkerUnderAnOrdinaryAnchor", [](SignatureInfo& s) { s.leafSubjectOu = "T2"; }, clientRequirement,
            "requirement not met: certificate leaf[subject.OU] = \"T1\" or (certificate leaf[field.1.2.840.113635.100.6.1.9] exists or "
            "certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists) and entitlement[\"com.apple.developer.team-identifier\"] = \"T1\" "
            "(signed by team \"T2\" as \"a.b-c\", chain to an ordinary anchor)" },
        VerdictCase { "MissingGroupEntitlement", [](SignatureInfo& s) { s.entitlements = Entitlements(); }, clientRequirement,
            "requirement not met: entitlement[\"com.apple.security.application-groups\"] = \"T1.grp\" (not granted)" },
        VerdictCase { "OtherIdentifier", [](SignatureInfo&) {}, "anchor apple generic and identifier \"x.y\"",
            "requirement not met: identifier \"x.y\" (the identifier is \"a.b-c\")" },
        VerdictCase { "MarkerUnderAnOrdinaryAnchor", [](SignatureInfo&) {}, "certificate leaf[field.1.2.840.113635.100.6.1.9] exists",
            "requirement not met: certificate leaf[field.1.2.840.113635.100.6.1.9] exists (the leaf has the extension, but only a "
            "platform anchor vouches for it; chain to an ordinary anchor)" },
        VerdictCase { "MarkerUnderAPlatformAnchor", [](SignatureInfo& s) { s.platformAnchor = true; },
            "certificate leaf[field.1.2.840.113635.100.6.1.9] exists", "" },
        VerdictCase { "NoSuchExtension", [](SignatureInfo& s) { s.platformAnchor = true; },
            "certificate leaf[field.1.2.3] exists", "requirement not met: certificate leaf[field.1.2.3] exists (the leaf has no such extension)" },
        VerdictCase { "NoTeamInTheSubject", [](SignatureInfo& s) { s.leafSubjectOu.reset(); }, "certificate leaf[subject.OU] = \"T1\"",
            "requirement not met: certificate leaf[subject.OU] = \"T1\" (the leaf has no subject OU)" },
        VerdictCase { "NegationThatHolds", [](SignatureInfo&) {}, "not (anchor apple generic and identifier \"a.b-c\")",
            "requirement not met: not (anchor apple generic and identifier \"a.b-c\") (signed by team \"T1\" as \"a.b-c\", chain to an ordinary anchor)" },
        // What a signer wrote may not break the one line that reports it.
        VerdictCase { "ControlCharactersOfTheSignerAreEscaped", [](SignatureInfo& s) { s.identifier = "a\nb\x7f\"c"; },
            "identifier \"a\"", "requirement not met: identifier \"a\" (the identifier is \"a\\x0ab\\x7f\\\"c\")" }),
    kestrow::testing::caseName);

TEST(RequirementVerdictTest, AnUnparsableRequirementSaysWhereItStopped)
{
    // The keyword is 10 characters long and its string is missing, so parsing stops at offset 10,
    // the end of the text.
    auto requirement = Requirement::parse("identifier");
    ASSERT_FALSE(requirement.has_value());
    auto verdict = RequirementVerdict::unparsed(requirement.error());
    EXPECT_FALSE(verdict.satisfied);
    // Only the prefix is compared, which leaves the parser free to word the rest of its message.
    EXPECT_TRUE(verdict.reason.starts_with("requirement does not parse at offset 10: ")) << verdict.reason;
}

} // namespace
} // namespace kestrow::codesign
