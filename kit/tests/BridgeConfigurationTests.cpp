/*
 * Pins the strings that BridgeConfiguration derives from an app group, a team identifier and a
 * service bundle identifier. The server and client requirements are the team requirement with one
 * more condition appended, so the tests check the shared start and the added part separately.
 * Values go in exactly as given, and one outside the accepted alphabet ends the process in the
 * constructor instead of reporting an error.
 */
#include "kit/BridgeConfiguration.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

using kestrow::BridgeConfiguration;

TEST(BridgeConfigurationTest, TheDerivedStringsMatchCharacterForCharacter)
{
    BridgeConfiguration configuration("T1.grp", "T1", "a.b-c", std::nullopt);

    // A raw string ends at the first closing parenthesis followed by a quote, so only two of the
    // last three parentheses belong to the requirement. The team identifier appears twice, once in
    // each alternative.
    const std::string team = R"(anchor apple generic and (certificate leaf[subject.OU] = "T1" or ((certificate leaf[field.1.2.840.113635.100.6.1.9] exists or certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists) and entitlement["com.apple.developer.team-identifier"] = "T1")))";
    EXPECT_EQ(configuration.serviceName(), "T1.grp.kestrow-v1");
    EXPECT_EQ(configuration.teamRequirement(), team);
    EXPECT_EQ(configuration.serverRequirement(), team + R"( and identifier "a.b-c")");
    EXPECT_EQ(configuration.clientRequirement(),
        team + R"( and entitlement["com.apple.security.application-groups"] = "T1.grp")");
    EXPECT_EQ(configuration.minimumBridgeBuild(), std::nullopt);
}

TEST(BridgeConfigurationTest, ValuesAreInsertedUnchangedAndTheMinimumBuildIsStoredAsGiven)
{
    BridgeConfiguration lower("g", "t1", "s", 0);
    BridgeConfiguration upper("g", "T1", "s", -7);
    EXPECT_NE(lower.teamRequirement(), upper.teamRequirement());
    EXPECT_NE(lower.teamRequirement().find(R"("t1")"), std::string::npos);
    // Zero and negative builds are kept as real values, distinct from the nullopt that stands for
    // no minimum.
    EXPECT_EQ(lower.minimumBridgeBuild(), 0);
    EXPECT_EQ(upper.minimumBridgeBuild(), -7);

    // The alphabet says nothing about form: a lone '.' or '-' is a valid value.
    BridgeConfiguration dots(".", "-", ".", std::nullopt);
    EXPECT_EQ(dots.serviceName(), "..kestrow-v1");
    // Cutting off the team requirement leaves only the condition added for the server.
    EXPECT_EQ(dots.serverRequirement().substr(dots.teamRequirement().size()), R"( and identifier ".")");
}

class BridgeConfigurationLengthTest : public ::testing::TestWithParam<size_t> {};

TEST_P(BridgeConfigurationLengthTest, LengthsFollowTheTeamIdentifierAndTheOtherValues)
{
    const std::string teamID(GetParam(), 'Z');
    const std::string group = "G.group-" + std::to_string(GetParam());
    const std::string service = "com.example.Service";
    BridgeConfiguration configuration(group, teamID, service, 1);

    const auto& team = configuration.teamRequirement();
    // 245 is the fixed text and the identifier is inserted twice, so ten characters give 265. With
    // the 19-character service the server requirement is then 265 + 18 + 19 = 302, and with the
    // group G.group-10 the client's is 265 + 62 + 10 = 337. Any change to the fixed wording must
    // change these constants too.
    EXPECT_EQ(team.size(), 245 + 2 * teamID.size());
    EXPECT_EQ(configuration.serverRequirement().size(), team.size() + 18 + service.size());
    EXPECT_EQ(configuration.clientRequirement().size(), team.size() + 62 + group.size());
    EXPECT_TRUE(configuration.serverRequirement().starts_with(team));
    EXPECT_TRUE(configuration.clientRequirement().starts_with(team));
}

INSTANTIATE_TEST_SUITE_P(TeamIdentifiers, BridgeConfigurationLengthTest, ::testing::Values(1, 2, 10, 64));

struct BadValues : kestrow::testing::NamedCase {
    std::string appGroup;
    std::string teamID;
    std::string serviceBundleID;
};

class BridgeConfigurationDeathTest : public ::testing::TestWithParam<BadValues> {
protected:
    // The threadsafe style runs the test binary again for the child process instead of continuing
    // from a bare fork, so it must be set before EXPECT_DEATH.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(BridgeConfigurationDeathTest, AValueOutsideTheAlphabetStopsTheProcess)
{
    const auto& values = GetParam();
    EXPECT_DEATH((void)BridgeConfiguration(values.appGroup, values.teamID, values.serviceBundleID, std::nullopt), "");
}

// Both accent cases spell the same visible letter, once as a single code point and once as a plain
// e with a combining mark. EmbeddedNul passes its length of 6 because a plain literal would stop
// at the NUL and leave the valid value T1.
INSTANTIATE_TEST_SUITE_P(Values, BridgeConfigurationDeathTest,
    ::testing::Values(BadValues { "EmptyGroup", "", "T1", "a.b" },
        BadValues { "EmptyTeam", "T1.grp", "", "a.b" },
        BadValues { "EmptyServiceIdentifier", "T1.grp", "T1", "" },
        BadValues { "GroupWithUnderscore", "T1_grp", "T1", "a.b" },
        BadValues { "ServiceIdentifierWithSpace", "T1.grp", "T1", "a b" },
        BadValues { "TeamWithQuote", "T1.grp", "T1\"", "a.b" },
        BadValues { "ServiceIdentifierWithBackslash", "T1.grp", "T1", "a\\b" },
        BadValues { "GroupWithSlash", "T1/grp", "T1", "a.b" },
        BadValues { "PrecomposedAccent", "caf\u00e9", "T1", "a.b" },
        BadValues { "CombiningAccent", "T1.grp", "T1", "cafe\u0301" },
        BadValues { "InvalidUtf8", "T1.grp", "T1\xff", "a.b" },
        BadValues { "EmbeddedNul", std::string("T1\0grp", 6), "T1", "a.b" }),
    kestrow::testing::caseName);
