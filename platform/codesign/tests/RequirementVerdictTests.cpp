/*
 * Checks what a RequirementVerdict says when a signature does not meet a requirement: first the
 * sentence for people, then the same failure as a list of conditions. No file or process is
 * involved. Each case starts from one hand-filled signature, changes it, parses the requirement
 * text and judges the one against the other through verdictOn(). Both suites share that path and
 * the long client requirement, so a change to the base signature shifts the expected values in
 * both.
 */
#include "platform/codesign/RequirementVerdict.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace kestrow::codesign {
namespace {

// Three operands joined by "and": a trusted anchor, the team, and the group. The team holds either
// by the subject OU alone, or by one of two marker extensions together with the team-identifier
// entitlement. The base signature passes by its OU, so a case that changes the OU puts the second
// way to the test.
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
    // The marker is there but platformAnchor is left at its default, so the extension does not
    // count until a case sets that flag.
    signature.leafExtensionOids = { "1.2.840.113635.100.6.1.9" };
    // The group is granted as an array and the requirement compares it with a single string; one
    // equal element is enough for the condition to hold.
    auto entitlements = Entitlements::fromXml("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                                              "<key>com.apple.security.application-groups</key><array><string>T1.grp</string></array>"
                                              "<key>com.apple.developer.team-identifier</key><string>T1</string></dict></plist>");
    EXPECT_TRUE(entitlements.has_value());
    // If the text failed to parse, the EXPECT above has recorded it and the signature goes on with
    // no entitlements.
    signature.entitlements = entitlements.value_or(Entitlements());
    signature.chainTrusted = true;
    return signature;
}

// The verdict on the client's signature, changed, against the requirement text.
RequirementVerdict verdictOn(const std::function<void(SignatureInfo&)>& change, const char* text)
{
    // Built afresh for each call, so one case's change cannot leak into another.
    SignatureInfo signature = clientSignature();
    change(signature);
    auto requirement = Requirement::parse(text);
    // Google Test evaluates the streamed message only when the expectation fails, so error() is
    // not called on a requirement that parsed.
    EXPECT_TRUE(requirement.has_value()) << requirement.error().message;
    return requirement ? RequirementVerdict::of(*requirement, signature) : RequirementVerdict::unparsed(requirement.error());
}

struct VerdictCase : kestrow::testing::NamedCase {
    std::function<void(SignatureInfo&)> change;
    const char* requirement;
    // Compared as a whole, not searched for a part, so any change to the wording of a verdict has
    // to be made here too.
    const char* reason;  // empty: satisfied
};

// The leading :: is needed: inside this namespace, plain testing would find kestrow::testing,
// where NamedCase lives.
class RequirementVerdictTest : public ::testing::TestWithParam<VerdictCase> { };

TEST_P(RequirementVerdictTest, NamesTheUnmetClauseAndWhatTheSignatureHas)
{
    auto verdict = verdictOn(GetParam().change, GetParam().requirement);
    EXPECT_EQ(verdict.satisfied(), std::string(GetParam().reason).empty());
    EXPECT_EQ(verdict.reason, GetParam().reason);
}

// The reason names the unmet operand, then in brackets what the signature has. With OU "T2" the
// team operand fails both ways, since the marker does not count under an ordinary anchor, so the
// whole alternative is quoted. It is printed without the brackets the source had around the "and"
// part, as "and" binds tighter than "or". Removing all entitlements also removes the team
// identifier, but the OU still proves the team, so only the group is reported.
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

// The same verdicts as facts: every simple condition that fails, a "not" turning a condition that
// holds into one that fails.
std::string described(const Requirement::Condition& condition)
{
    using Kind = Requirement::Node::Kind;
    // A kind without a word of its own becomes "compound". No expected list contains that, so a
    // verdict listing a whole "and" or "or" instead of its simple conditions would fail the
    // comparison.
    std::string kind = condition.kind == Kind::AnchorTrusted ? "anchor"
        : condition.kind == Kind::Identifier                 ? "identifier"
        : condition.kind == Kind::LeafSubjectOu              ? "ou"
        : condition.kind == Kind::LeafFieldExists            ? "field"
        : condition.kind == Kind::Entitlement                ? "entitlement"
                                                             : "compound";
    std::string text = (condition.negated ? "not " : "") + kind;
    // first holds the identifier, team, extension or entitlement key, and second the value asked
    // of an entitlement. An anchor has neither and stays "anchor", while an entitlement reads
    // "entitlement com.apple.developer.team-identifier=T1".
    if (!condition.first.empty())
        text += " " + condition.first;
    if (!condition.second.empty())
        text += "=" + condition.second;
    return text;
}

struct FactsCase : kestrow::testing::NamedCase {
    std::function<void(SignatureInfo&)> change;
    const char* requirement;
    // Order counts, as the vectors are compared element by element: conditions are expected in the
    // order the requirement's text has them.
    std::vector<std::string> unmet;
};

class RequirementVerdictFactsTest : public ::testing::TestWithParam<FactsCase> { };

TEST_P(RequirementVerdictFactsTest, ListEveryConditionThatFails)
{
    auto verdict = verdictOn(GetParam().change, GetParam().requirement);
    std::vector<std::string> unmet;
    for (const auto& condition : verdict.unmetConditions)
        unmet.push_back(described(condition));
    EXPECT_EQ(unmet, GetParam().unmet);
    EXPECT_EQ(verdict.failure, GetParam().unmet.empty() ? RequirementVerdict::Failure::none : RequirementVerdict::Failure::unmet);
    // The verdict carries the signature only when something was unmet; a satisfied one has none.
    EXPECT_EQ(verdict.signature.has_value(), !GetParam().unmet.empty());
}

// In "not (A and B)" with both holding, each operand is listed with "not", since either one
// failing would have met the requirement. Two nots cancel out, so "not not identifier" is listed
// as the plain identifier condition.
INSTANTIATE_TEST_SUITE_P(Facts, RequirementVerdictFactsTest,
    ::testing::Values(FactsCase { "TheTeamsClient", [](SignatureInfo&) {}, clientRequirement, {} },
        // Every failing operand of the conjunction, and each branch of the team's alternative.
        FactsCase { "UntrustedOtherTeamWithoutGroup",
            [](SignatureInfo& s) {
                s.chainTrusted = false;
                // The OU fails by this, and both markers fail without any change here: the leaf
                // has the first, but under no platform anchor, and lacks the second.
                s.leafSubjectOu = "T2";
                // Takes away both entitlements at once, the group's and the team identifier's,
                // which makes the last two of the six expected conditions fail.
                s.entitlements = Entitlements();
            },
            clientRequirement,
            { "anchor", "ou T1", "field 1.2.840.113635.100.6.1.9", "field 1.2.840.113635.100.6.1.25.1",
                "entitlement com.apple.developer.team-identifier=T1", "entitlement com.apple.security.application-groups=T1.grp" } },
        FactsCase { "NegationThatHolds", [](SignatureInfo&) {}, "not (anchor apple generic and identifier \"a.b-c\")",
            { "not anchor", "not identifier a.b-c" } },
        FactsCase { "DoubleNegation", [](SignatureInfo&) {}, "not not identifier \"x.y\"", { "identifier x.y" } }),
    kestrow::testing::caseName);

// A plain test without parameters. It does not clash with the parameterized suite of that name,
// whose tests run under the prefix "Reasons/".
TEST(RequirementVerdictTest, AnUnparsableRequirementSaysWhereItStopped)
{
    // The word is ten characters long and the name that should follow is absent, so parsing stops
    // at offset 10, the end of the text.
    auto requirement = Requirement::parse("identifier");
    ASSERT_FALSE(requirement.has_value());
    auto verdict = RequirementVerdict::unparsed(requirement.error());
    EXPECT_FALSE(verdict.satisfied());
    // Only the start is compared, which leaves the parser free in how it words the rest.
    EXPECT_TRUE(verdict.reason.starts_with("requirement does not parse at offset 10: ")) << verdict.reason;
    EXPECT_EQ(verdict.failure, RequirementVerdict::Failure::unparsed);
}

} // namespace
} // namespace kestrow::codesign
