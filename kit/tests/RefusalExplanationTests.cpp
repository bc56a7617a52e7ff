// What a refused client says is wrong with its program: for each way the client requirement can
// fail, the sentence names the fact that fails and the fix, in a developer's words rather than the
// requirement language's.

#include "kit/BridgeConfiguration.hpp"
#include "kit/RefusalExplanation.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <functional>
#include <gmock/gmock.h>

namespace kestrow {
namespace {

using codesign::CodeSignError;
using codesign::RequirementVerdict;
using codesign::SignatureInfo;
using RefusalExplanation::AnchorFolder;
using ::testing::HasSubstr;
using ::testing::Not;

// The sentences expected below quote these values, T1 as the team and T1.grp as the app group, so
// a change here means changing the cases as well.
const BridgeConfiguration configuration("T1.grp", "T1", "org.example.service", std::nullopt);

// A client of team T1 and app group T1.grp, under a trusted root: what the requirement asks for.
SignatureInfo clientSignature()
{
    SignatureInfo signature;
    signature.identifier = "org.example.app";
    signature.leafSubjectOu = "T1";
    auto entitlements = codesign::Entitlements::fromXml("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>com.apple.security.application-groups</key><array><string>T1.grp</string></array>"
        "<key>com.apple.developer.team-identifier</key><string>T1</string></dict></plist>");
    EXPECT_TRUE(entitlements.has_value());
    // The fallback lets the helper return after a failed expectation, so a parsing problem shows
    // up as a test failure instead of an exception from value().
    signature.entitlements = entitlements.value_or(codesign::Entitlements());
    // The leaf comes first, then its issuer, which is self-signed: its subject and issuer are the
    // same.
    signature.chain = { { "CN=App,OU=T1", "CN=Team CA,OU=T1", "" }, { "CN=Team CA,OU=T1", "CN=Team CA,OU=T1", "" } };
    // Trust is set by hand, so no real certificates or anchor folders are needed.
    signature.chainTrusted = true;
    return signature;
}

// Starts from a signature meant to pass, applies one change and evaluates the service's own client
// requirement against the result. Whatever the verdict then complains about comes from that
// change; a change that does nothing gives the passing verdict.
RequirementVerdict verdictOf(const std::function<void(SignatureInfo&)>& change)
{
    auto signature = clientSignature();
    change(signature);
    auto requirement = codesign::Requirement::parse(configuration.clientRequirement());
    EXPECT_TRUE(requirement.has_value());
    return RequirementVerdict::of(*requirement, signature);
}

// The verdict is kept as a function so that signature and requirement are built while the test
// runs, not while the list of cases is put together. Failed expectations in the helpers then count
// against the right case.
struct ExplanationCase : kestrow::testing::NamedCase {
    std::function<RequirementVerdict()> verdict;
    // Handed to the facts unchanged; empty in every case but the last.
    std::vector<std::string> findings;
    std::vector<std::string> named; // each in the sentence
};

class RefusalExplanationTest : public ::testing::TestWithParam<ExplanationCase> { };

TEST_P(RefusalExplanationTest, NamesTheFactThatFailsInADevelopersWords)
{
    // One folder is absent and the other holds a single root, so that the untrusted root case can
    // expect both "(absent)" and "(1 root)" in the sentence.
    RefusalExplanation::Facts facts { "/opt/app/bin/app", GetParam().verdict(),
        { { "/etc/kestrow/anchors", AnchorFolder::State::absent, 0 },
            { "/home/u/.config/kestrow/anchors", AnchorFolder::State::read, 1 } },
        GetParam().findings };
    auto sentence = RefusalExplanation::sentence(facts);
    for (const auto& fact : GetParam().named)
        EXPECT_THAT(sentence, HasSubstr(fact));
    // Pieces of requirement syntax and raw object identifiers must not leak into the text, and the
    // missing line break keeps it on one line.
    for (const char* term : { "anchor apple generic", "subject.OU]", "entitlement[", "1.2.840.113635", "\n" })
        EXPECT_THAT(sentence, Not(HasSubstr(term)));
}

// The first two cases have no signature details to alter, so they start from an error through
// unverified(); the others go through verdictOf().
INSTANTIATE_TEST_SUITE_P(Clauses, RefusalExplanationTest,
    ::testing::Values(
        ExplanationCase { "NoSignature",
            [] { return RequirementVerdict::unverified(CodeSignError::make(CodeSignError::Kind::NotSigned, "no signature")); },
            {}, { "/opt/app/bin/app has no signature", "kestrowkit_sign_executable", "kestrow-codesign sign", "stripped" } },
        ExplanationCase { "CodeChangedAfterSigning",
            [] {
                return RequirementVerdict::unverified(
                    CodeSignError::make(CodeSignError::Kind::CodeModified, "the code does not match its signed hash"));
            },
            {}, { "/opt/app/bin/app was changed after it was signed", "sign it again" } },
        ExplanationCase { "UntrustedRoot",
            [] {
                // The chain is cut to a leaf whose issuer is not included, and the sentence must
                // name that issuer as the place where the chain ends. The leaf's OU stays T1, so
                // trust is the only thing that changes.
                return verdictOf([](SignatureInfo& s) {
                    s.chain = { { "CN=App,OU=T1", "CN=Stranger CA,OU=T9", "" } };
                    s.chainTrusted = false;
                    s.untrustedReason = "unable to get local issuer certificate";
                });
            },
            {},
            { "does not end at a root this process trusts", "unable to get local issuer certificate",
                "it ends at CN=Stranger CA,OU=T9", "/etc/kestrow/anchors (absent)", "/home/u/.config/kestrow/anchors (1 root)",
                "kestrow-codesign trust --user <ca.pem>", "a sandboxed app may see other anchor folders" } },
        ExplanationCase { "OtherTeam", [] { return verdictOf([](SignatureInfo& s) { s.leafSubjectOu = "T2"; }); }, {},
            { "team (the certificate subject's OU) is \"T2\", where the service serves team \"T1\"", "TEAM T1" } },
        ExplanationCase { "MissingAppGroup",
            [] {
                // The group key is present with another value, not left out, so that the sentence
                // has a held group, T1.other, to set against the wanted T1.grp.
                return verdictOf([](SignatureInfo& s) {
                    s.entitlements = codesign::Entitlements::fromXml(
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                        "<key>com.apple.security.application-groups</key><array><string>T1.other</string></array></dict></plist>")
                                         .value_or(codesign::Entitlements());
                });
            },
            {},
            { "do not grant the app group \"T1.grp\"", "com.apple.security.application-groups holds \"T1.other\"",
                "APP_GROUP T1.grp" } },
        ExplanationCase { "Passing", [] { return verdictOf([](SignatureInfo&) {}); }, {},
            { "/opt/app/bin/app passes the service's client requirement as this process sees it",
                "refused it for another reason", "other anchor folders than the service", "KESTROW_DEBUG=1" } },
        // The seam for checks of the code that the process runs besides its program.
        ExplanationCase { "PassingWithAFinding", [] { return verdictOf([](SignatureInfo&) {}); },
            { "LD_PRELOAD loads /tmp/hook.so, which is not signed" },
            { "passes the service's client requirement as this process sees it, but LD_PRELOAD loads /tmp/hook.so" } }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow
