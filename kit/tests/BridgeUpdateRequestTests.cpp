/*
 * Tests the decision whether to open the app so that it can update, given the installed build as
 * text, the required build, the time of the last request and the current time. One parameterised
 * test serves two tables: the first varies the builds with no earlier request, the second varies
 * the time since the last one. The app opens only when the installed text parses to a number below
 * a positive required build and no request was made within the past day.
 */
#include "kit/BridgeUpdateRequest.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace kestrow;

namespace {

// A fixed time instead of the real clock, so the cases at the edge of a day give the same result
// on every run.
const Date now { std::chrono::duration<double>(1'700'000'000.0) };
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();

} // namespace

struct UpdateCase : kestrow::testing::NamedCase {
    std::optional<std::string> installed;
    int64_t required;
    // Empty means that no request was ever made, which is different from 0.0, a request made right
    // now.
    std::optional<double> secondsSinceLastRequest; // negative: the last request lies after now
    bool opens;
};

class ShouldOpenAppTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(ShouldOpenAppTest, DecidesAsTheRulesSay)
{
    const auto& c = GetParam();
    std::optional<Date> lastRequest;
    // For 86400.0 the last request is 1'699'913'600, a day before now. For -1.0 it is
    // 1'700'000'001, one second ahead of now.
    if (c.secondsSinceLastRequest)
        lastRequest = now - std::chrono::duration<double>(*c.secondsSinceLastRequest);
    EXPECT_EQ(BridgeUpdateRequest::shouldOpenApp(c.installed, c.required, lastRequest, now), c.opens);
}

// Malformed texts such as "41 " or "4_1" are paired with 42, where a plain "41" would open the
// app, so the refusal comes from their form. RequiredNegative has -5 below -1 and still stays
// closed: a required build of zero or less never opens the app.
INSTANTIATE_TEST_SUITE_P(Builds, ShouldOpenAppTest,
    ::testing::Values(UpdateCase { "OlderBuild", "41", 42, std::nullopt, true },
        UpdateCase { "SameBuild", "42", 42, std::nullopt, false },
        UpdateCase { "NewerBuild", "43", 42, std::nullopt, false },
        UpdateCase { "LeadingPlus", "+41", 42, std::nullopt, true },
        UpdateCase { "NegativeInstalled", "-1", 1, std::nullopt, true },
        UpdateCase { "LeadingSpace", " 41", 42, std::nullopt, false },
        UpdateCase { "TrailingSpace", "41 ", 42, std::nullopt, false },
        UpdateCase { "Underscore", "4_1", 42, std::nullopt, false },
        UpdateCase { "DecimalPoint", "41.0", 42, std::nullopt, false },
        UpdateCase { "VersionText", "1.2", 42, std::nullopt, false },
        UpdateCase { "LonePlus", "+", 42, std::nullopt, false },
        UpdateCase { "LoneMinus", "-", 42, std::nullopt, false },
        UpdateCase { "TwoSigns", "+-41", 42, std::nullopt, false },
        UpdateCase { "Hexadecimal", "0x29", 42, std::nullopt, false },
        UpdateCase { "EmptyText", "", 42, std::nullopt, false },
        UpdateCase { "AbsentBuild", std::nullopt, 42, std::nullopt, false },
        UpdateCase { "RequiredZero", "41", 0, std::nullopt, false },
        UpdateCase { "RequiredNegative", "-5", -1, std::nullopt, false },
        // 64-bit range: the extremes parse, one beyond them does not.
        UpdateCase { "LargestInstalled", "9223372036854775807", int64Max, std::nullopt, false },
        UpdateCase { "JustBelowLargest", "9223372036854775806", int64Max, std::nullopt, true },
        UpdateCase { "SmallestInstalled", "-9223372036854775808", 1, std::nullopt, true },
        UpdateCase { "BeyondLargest", "9223372036854775808", int64Max, std::nullopt, false },
        UpdateCase { "BeyondSmallest", "-9223372036854775809", 1, std::nullopt, false },
        UpdateCase { "FarBeyondLargest", "99999999999999999999999", int64Max, std::nullopt, false }),
    kestrow::testing::caseName);

// Builds 41 and 42 would open the app on their own, so the elapsed time decides. A full day is
// enough, a tenth of a second less is not. A last request in the future does not block, otherwise
// a clock set back could hold off requests for a long time. The last case shows that elapsed time
// alone opens nothing.
INSTANTIATE_TEST_SUITE_P(LastRequest, ShouldOpenAppTest,
    ::testing::Values(UpdateCase { "ExactlyOneDayAgo", "41", 42, 86400.0, true },
        UpdateCase { "ATenthOfASecondShortOfADay", "41", 42, 86399.9, false },
        UpdateCase { "LongAgo", "41", 42, 1e9, true },
        UpdateCase { "JustNow", "41", 42, 0.0, false },
        UpdateCase { "ClockSetBack", "41", 42, -1.0, true },
        UpdateCase { "DayOldButNoNewerBuildNeeded", "42", 42, 86400.0, false }),
    kestrow::testing::caseName);
