// The update launcher of the real service: when a client requires a newer build than the host
// app's, the app is opened with "--check-for-updates", once per process and once a day.

#include "kit/BridgeUpdateRequest.hpp"
#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "tests/service/ServiceTest.hpp"

#include <csignal>

namespace kestrow::servicetest {
namespace {

std::string infoText(const std::string& build)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>Kestrow</string>"
           "<key>CFBundleVersion</key><string>"
        + build + "</string></dict></plist>\n";
}

Date now()
{
    return Date(std::chrono::system_clock::now());
}

class UpdateLauncherTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        requireClientRequirementChecks();
    }

    defaults::UserDefaults serviceDefaults()
    {
        auto defaults = defaults::UserDefaults::create(KESTROW_SERVICE_BUNDLE_ID);
        EXPECT_TRUE(defaults);
        return *defaults;
    }
    std::optional<Date> lastRequest() { return serviceDefaults().date(std::string(BridgeUpdateRequest::lastRequestKey)); }

    // Starts a service of the bundle, has a client require the build, and ends both.
    void requireBuild(const std::filesystem::path& bundle, int64_t build)
    {
        auto service = startListeningService(bundle);
        auto client = startClient();
        EXPECT_EQ(client->ask("require " + std::to_string(build)), "require done");
    }

    // Launches are not waited for: give one that was made the time to show.
    std::vector<std::string> launchesSoon(size_t expected)
    {
        eventually([&] { return appLaunches().size() >= expected; }, 3s);
        return appLaunches();
    }
};

const std::string opened = "1 --check-for-updates";

TEST_F(UpdateLauncherTest, AnOlderInstalledBuildOpensTheAppOncePerProcessAndStoresTheDate)
{
    auto bundle = makeBundle(configurationText(), infoText("41"));
    auto before = now();
    auto service = startListeningService(bundle);
    auto client = startClient();
    EXPECT_EQ(client->ask("require 42"), "require done");
    EXPECT_EQ(launchesSoon(1), std::vector { opened });
    auto stored = lastRequest();
    ASSERT_TRUE(stored);
    EXPECT_GE(*stored, before - std::chrono::duration<double>(1.0));
    EXPECT_LE(*stored, now());

    // From another session of the same process: nothing more.
    auto other = startClient();
    EXPECT_EQ(other->ask("require 43"), "require done");
    EXPECT_EQ(client->ask("require 42"), "require done");
    EXPECT_EQ(launchesSoon(2), std::vector { opened });
    EXPECT_EQ(lastRequest(), stored);
}

struct StoredDate : kestrow::testing::NamedCase {
    // Offset of the stored date from now, in seconds; none: no date stored.
    std::optional<double> offset;
    bool opens;
};

class UpdateLauncherThrottle : public UpdateLauncherTest, public ::testing::WithParamInterface<StoredDate> { };

TEST_P(UpdateLauncherThrottle, ANewProcessOpensTheAppOnlyWhenADayHasPassed)
{
    auto bundle = makeBundle(configurationText(), infoText("41"));
    if (GetParam().offset) {
        ASSERT_TRUE(serviceDefaults().setDate(std::string(BridgeUpdateRequest::lastRequestKey),
            now() + std::chrono::duration<double>(*GetParam().offset)));
    }
    auto storedBefore = lastRequest();
    requireBuild(bundle, 42);
    EXPECT_EQ(launchesSoon(1).size(), GetParam().opens ? 1u : 0u);
    if (!GetParam().opens) {
        EXPECT_EQ(lastRequest(), storedBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(Dates, UpdateLauncherThrottle,
    ::testing::Values(
        StoredDate { "NoDate", std::nullopt, true },
        StoredDate { "AnHourAgo", -3600.0, false },
        StoredDate { "ADayAndASecondAgo", -86401.0, true },
        // The clock was set back.
        StoredDate { "AnHourAhead", 3600.0, true }),
    kestrow::testing::caseName);

struct InstalledApp : kestrow::testing::NamedCase {
    std::string info; // empty: no Info.plist
};

class UpdateLauncherNoUpdate : public UpdateLauncherTest, public ::testing::WithParamInterface<InstalledApp> { };

TEST_P(UpdateLauncherNoUpdate, OpensNothingAndStoresNothingButStillReplies)
{
    auto bundle = makeBundle(configurationText(), GetParam().info);
    requireBuild(bundle, 42);
    EXPECT_TRUE(launchesSoon(1).empty());
    EXPECT_FALSE(lastRequest());
}

INSTANTIATE_TEST_SUITE_P(Apps, UpdateLauncherNoUpdate,
    ::testing::Values(
        InstalledApp { "NoInfoPropertyList", "" },
        InstalledApp { "UnreadableInfoPropertyList", "not a property list" },
        InstalledApp { "EqualBuild", infoText("42") },
        InstalledApp { "NewerBuild", infoText("43") },
        InstalledApp { "VersionTextNotABuildNumber", infoText("41.5") }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::servicetest
