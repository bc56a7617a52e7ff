/*
 * Exercises Requirement through its text: a text is parsed and evaluated against a signature, or
 * is expected not to parse. The evaluation cases share sampleSignature(), so every expected answer
 * there is to be read against team T1, identifier a.b-c and its entitlements. The other tests
 * cover string escapes, a long conjunction, the bounds on depth and length, and malformed texts.
 */
#include "platform/codesign/Requirement.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace kestrow::codesign {
namespace {

constexpr const char* groupsKey = "com.apple.security.application-groups";

// Takes the key and value elements of a plist dictionary and wraps them in a document. A failure
// is recorded with EXPECT_TRUE and yields empty entitlements, because gtest's fatal ASSERT macros
// work only in functions that return void.
Entitlements entitlementsFrom(const std::string& body)
{
    auto entitlements = Entitlements::fromXml(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>");
    EXPECT_TRUE(entitlements.has_value());
    return entitlements.value_or(Entitlements());
}

// A signature of team T1 with identifier a.b-c, the first marker extension, the group entitlement
// as an array of two groups and the team-identifier entitlement as a string, whose chain ends at a
// platform anchor (which vouches for the marker).
SignatureInfo sampleSignature()
{
    SignatureInfo signature;
    signature.identifier = "a.b-c";
    signature.leafSubjectOu = "T1";
    // The other marker, ending in 25.1, is absent, so a condition on it must come out false.
    signature.leafExtensionOids = { "2.5.29.19", "1.2.840.113635.100.6.1.9" };
    signature.entitlements = entitlementsFrom(std::string("<key>") + groupsKey
        + "</key><array><string>T1.grp</string><string>T1.other</string></array>"
          "<key>com.apple.developer.team-identifier</key><string>T1</string>"
          "<key>flag</key><true/>");
    signature.chainTrusted = true;
    signature.platformAnchor = true;
    return signature;
}

struct EvaluationCase {
    const char* text;
    bool satisfied;
};

// gtest finds this function by argument-dependent lookup when it prints a parameter; without it a
// failing case would be shown as raw bytes.
void PrintTo(const EvaluationCase& evaluation, std::ostream* out)
{
    *out << evaluation.text << (evaluation.satisfied ? " (satisfied)" : " (not satisfied)");
}

class RequirementEvaluation : public ::testing::TestWithParam<EvaluationCase> { };

TEST_P(RequirementEvaluation, IsSatisfiedExactlyWhenTheFormulaHolds)
{
    auto requirement = Requirement::parse(GetParam().text);
    ASSERT_TRUE(requirement.has_value()) << requirement.error().message;
    EXPECT_EQ(requirement->isSatisfiedBy(sampleSignature()), GetParam().satisfied) << GetParam().text;
    // The canonical text, which refusal reasons quote, means the same.
    auto again = Requirement::parse(requirement->text());
    ASSERT_TRUE(again.has_value()) << requirement->text();
    EXPECT_EQ(again->isSatisfiedBy(sampleSignature()), GetParam().satisfied) << requirement->text();
    // Canonical text is a fixed point: parsing it and printing it again must change nothing.
    EXPECT_EQ(again->text(), requirement->text());
}

// For an array entitlement, equality holds when one of its strings matches in full: "T1.other" is
// in the group array, while "T1" is only a prefix of its members. The boolean entitlement flag
// does not equal the string "true", and a missing key makes the condition false instead of causing
// an error.
INSTANTIATE_TEST_SUITE_P(Conditions, RequirementEvaluation,
    ::testing::Values(EvaluationCase { "anchor apple generic", true },
        EvaluationCase { "identifier \"a.b-c\"", true },
        EvaluationCase { "identifier = \"a.b-c\"", true },
        EvaluationCase { "identifier \"a.b\"", false },
        EvaluationCase { "certificate leaf[subject.OU] = \"T1\"", true },
        // Team identifiers are compared exactly, case included.
        EvaluationCase { "certificate leaf[subject.OU] = \"t1\"", false },
        EvaluationCase { "certificate leaf[field.1.2.840.113635.100.6.1.9] exists", true },
        EvaluationCase { "certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists", false },
        EvaluationCase { "entitlement[\"com.apple.security.application-groups\"] = \"T1.other\"", true },
        EvaluationCase { "entitlement[\"com.apple.security.application-groups\"] = \"T1\"", false },
        EvaluationCase { "entitlement[\"com.apple.developer.team-identifier\"] = \"T1\"", true },
        EvaluationCase { "entitlement[\"flag\"] = \"true\"", false },
        EvaluationCase { "entitlement[\"missing\"] = \"T1\"", false }));

// Each text would give the other answer if the operators grouped the wrong way.
INSTANTIATE_TEST_SUITE_P(PrecedenceAndParentheses, RequirementEvaluation,
    ::testing::Values(EvaluationCase { "identifier \"x\" and identifier \"a.b-c\" or identifier \"a.b-c\"", true },
        EvaluationCase { "identifier \"a.b-c\" or identifier \"x\" and identifier \"y\"", true },
        EvaluationCase { "not identifier \"a.b-c\" and identifier \"x\"", false },
        EvaluationCase { "! identifier \"a.b-c\" or anchor apple generic", true },
        EvaluationCase { "identifier \"x\" and (identifier \"a.b-c\" or identifier \"a.b-c\")", false },
        EvaluationCase { "(identifier \"a.b-c\" or identifier \"x\") and identifier \"y\"", false },
        EvaluationCase { "not (identifier \"a.b-c\" and identifier \"x\")", true },
        EvaluationCase { "((((anchor apple generic))))", true }));

TEST(RequirementStrings, EscapedQuotesAndBackslashesStandForThemselves)
{
    auto requirement = Requirement::parse(R"(identifier "q\"uote\\d")");
    ASSERT_TRUE(requirement.has_value()) << requirement.error().message;
    EXPECT_EQ(requirement->text(), R"(identifier "q\"uote\\d")");
    SignatureInfo signature = sampleSignature();
    signature.identifier = R"(q"uote\d)";
    EXPECT_TRUE(requirement->isSatisfiedBy(signature));
    signature.identifier = R"(q\"uote\\d)";
    EXPECT_FALSE(requirement->isSatisfiedBy(signature));
}

TEST(RequirementChains, ALongAndChainEvaluatesAsOneConjunction)
{
    std::string text = "anchor apple generic";
    // The text grows to 20 + 500 * 23 = 11520 characters and 501 conditions, all of which must fit
    // within the parser's bounds.
    for (int i = 0; i < 500; ++i)
        text += " and identifier \"a.b-c\"";
    auto requirement = Requirement::parse(text);
    ASSERT_TRUE(requirement.has_value()) << requirement.error().message;
    EXPECT_TRUE(requirement->isSatisfiedBy(sampleSignature()));
    // Now only the first condition fails; the 500 that still hold must not hide it.
    SignatureInfo untrusted = sampleSignature();
    untrusted.chainTrusted = false;
    EXPECT_FALSE(requirement->isSatisfiedBy(untrusted));
}

// A depth of 2 gives "((anchor apple generic))".
std::string nested(int depth)
{
    return std::string(depth, '(') + "anchor apple generic" + std::string(depth, ')');
}

TEST(RequirementBounds, NestingUpToTheBoundParsesAndOneLevelMoreIsRefused)
{
    // The last accepted depth is maximumDepth - 1 pairs of parentheses; with maximumDepth pairs
    // the text is refused.
    EXPECT_TRUE(Requirement::parse(nested(Requirement::maximumDepth - 1)).has_value());
    EXPECT_FALSE(Requirement::parse(nested(Requirement::maximumDepth)).has_value());
    // A run of not counts towards the same bound, so nesting cannot grow without parentheses
    // either.
    std::string nots;
    for (int i = 0; i < Requirement::maximumDepth; ++i)
        nots += "not ";
    EXPECT_FALSE(Requirement::parse(nots + "anchor apple generic").has_value());
}

TEST(RequirementBounds, ATextLongerThanTheBoundIsRefused)
{
    // The quoted string alone has maximumLength characters; the keyword, the space and the two
    // quotes add 13 more.
    std::string text = "identifier \"" + std::string(Requirement::maximumLength, 'a') + "\"";
    EXPECT_FALSE(Requirement::parse(text).has_value());
}

class MalformedRequirement : public ::testing::TestWithParam<const char*> { };

TEST_P(MalformedRequirement, FailsToParse)
{
    EXPECT_FALSE(Requirement::parse(GetParam()).has_value()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Texts, MalformedRequirement,
    ::testing::Values("", "   ", "anchor apple", "anchor apple generic and", "and anchor apple generic",
        "identifier", "identifier abc", "identifier \"abc", "identifier \"a\\nb\"", "identifier \"a\tb\"",
        "identifier \"a\" identifier \"b\"", "(identifier \"a\"", "identifier \"a\")",
        "identifier \"a\" && identifier \"b\"", "anchor apple generic @", "anchor trusted",
        "certificate leaf[subject.CN] = \"x\"", "certificate root[subject.OU] = \"x\"",
        "certificate 1[subject.OU] = \"x\"", "certificate leaf[subject.OU] exists",
        "certificate leaf[field.1.2.3] = \"x\"", "certificate leaf[field.3.1] exists",
        "certificate leaf[field.1] exists", "certificate leaf[field.1.02] exists",
        "certificate leaf[field.1..2] exists", "entitlement[\"k\"] exists", "entitlement[k] = \"v\"",
        "info[\"k\"] = \"v\"", "cdhash H\"00\"", "not", "()"));

} // namespace
} // namespace kestrow::codesign
