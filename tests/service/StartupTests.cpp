// Startup of the real service process: the fatal stops on a bad configuration, and a good one
// served until the idle exit whatever the command line says.

#include "kit/BridgeServiceStatus.hpp"
#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "tests/service/ServiceTest.hpp"

#include <csignal>
#include <gmock/gmock.h>

namespace kestrow::servicetest {
namespace {

using ::testing::ContainsRegex;

// Starts the service as a child process from bundles made for each test, then judges it by how it
// ends, what it writes to its error output and whether its socket appears. Two tests feed it
// configurations it must abort on; the other two give it a usable one and let it run until it
// exits by itself or is killed. Each wait for an exit has a time limit, so a service that hangs
// fails the test instead of blocking it.
struct BadConfiguration : kestrow::testing::NamedCase {
    // None: no configuration file at all.
    std::optional<std::string> text;
};

class ServiceStartupStops : public ServiceTest, public ::testing::WithParamInterface<BadConfiguration> { };

TEST_P(ServiceStartupStops, WithMissingBridgeConfigurationAndListensOnNothing)
{
    // A case without text gets its bundle with empty text first; removing the file afterwards
    // makes it a missing file, not an empty one.
    auto bundle = makeBundle(GetParam().text.value_or(""));
    if (!GetParam().text)
        std::filesystem::remove(bundle / "Contents/Resources/BridgeConfiguration.plist");

    auto service = startService(bundle);
    ASSERT_TRUE(service);
    auto status = service->waitForExit(20s);
    ASSERT_TRUE(status) << "the service did not stop";
    // WTERMSIG has a meaning only when WIFSIGNALED holds, so the order matters.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT);
    // The line number matches any digits, so edits to main.cpp do not break the test, while the
    // anchors refuse output before or after the message.
    EXPECT_THAT(service->errorOutput(), ContainsRegex("^KestrowService/main\\.cpp:[0-9]+: Fatal error: Missing bridge configuration\n$"));
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

// NumericExtraValue differs from the accepted configuration of the idle-exit test only in its
// extra key, whose value is no string: one such value makes the service reject the whole file.
INSTANTIATE_TEST_SUITE_P(BadFiles, ServiceStartupStops,
    ::testing::Values(
        BadConfiguration { "MissingFile", std::nullopt },
        BadConfiguration { "NotAPropertyList", "AppGroup = " KESTROW_APP_GROUP "\n" },
        BadConfiguration { "ArrayRoot", "<plist version=\"1.0\"><array><string>" KESTROW_APP_GROUP "</string></array></plist>" },
        BadConfiguration { "EmptyDictionary", "<plist version=\"1.0\"><dict/></plist>" },
        BadConfiguration { "NumericExtraValue", configurationText("<key>Extra</key><integer>1</integer>") },
        BadConfiguration { "MissingServiceBundleID",
            "<plist version=\"1.0\"><dict><key>AppGroup</key><string>" KESTROW_APP_GROUP "</string>"
            "<key>TeamID</key><string>" KESTROW_TEAM_ID "</string></dict></plist>" },
        BadConfiguration { "MissingTeamID",
            "<plist version=\"1.0\"><dict><key>AppGroup</key><string>" KESTROW_APP_GROUP "</string>"
            "<key>ServiceBundleID</key><string>" KESTROW_SERVICE_BUNDLE_ID "</string></dict></plist>" }),
    kestrow::testing::caseName);

// Every configuration stop is the same stop: one message at one source position.
TEST_F(ServiceTest, AllConfigurationStopsShareOneSourcePosition)
{
    std::string firstText;
    // The first text is no property list, the second is one with a value of the wrong type.
    for (const std::string& text : { std::string("garbage"), configurationText("<key>N</key><real>1.5</real>") }) {
        auto service = startService(makeBundle(text));
        ASSERT_TRUE(service && service->waitForExit(20s));
        std::string output = service->errorOutput();
        if (firstText.empty())
            firstText = output;
        EXPECT_EQ(output, firstText);
    }
}

TEST_F(ServiceTest, ExitsWithStatusZeroAboutFiveSecondsAfterLaunchWhenNoClientComes)
{
    // Extra string keys and command-line arguments change nothing.
    auto bundle = makeBundle(configurationText("<key>Comment</key><string>ignored</string>"));
    auto launched = std::chrono::steady_clock::now();
    auto service = startService(bundle, { "--check-for-updates", "--listen", "elsewhere" });
    ASSERT_TRUE(service);
    EXPECT_TRUE(waitForSocket()) << "the service does not listen";
    auto status = service->waitForExit(20s);
    auto elapsed = std::chrono::steady_clock::now() - launched;
    EXPECT_TRUE(exitedWith(status, 0));
    // The clock starts before the launch, so the upper limit has to leave room for process start.
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_LT(elapsed, 9s);
    EXPECT_EQ(service->errorOutput(), "");
    EXPECT_TRUE(appLaunches().empty());
}

TEST_F(ServiceTest, HoldsTheRunningMarkerWhileItRuns)
{
    auto service = startListeningService();
    std::filesystem::path marker = root() / "data/group-containers" / KESTROW_APP_GROUP / (std::string(KESTROW_SERVICE_BUNDLE_ID) + ".running");
    EXPECT_EQ(BridgeServiceStatus::isRunning(marker), true);
    // SIGKILL cannot be caught, so the service runs no cleanup of its own and the marker must read
    // as not running regardless.
    service->kill(SIGKILL);
    ASSERT_TRUE(service->waitForExit(10s));
    EXPECT_EQ(BridgeServiceStatus::isRunning(marker), false);
}

} // namespace
} // namespace kestrow::servicetest
