/*
 * Builds the whole app over a test bundle and checks what its window, application menu and launch
 * arguments do. The app is given a recording driver through the updater's controller factory, so a
 * check it starts shows up as an event instead of a dialog. Readiness arrives through the event
 * loop, which the tests must serve before the menu item is enabled or a launch check runs.
 */
#include "app/KestrowApp.hpp"
#include "app/tests/AppTestSupport.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

namespace kestrow::apptesting {
namespace {

class KestrowAppTest : public AppTest {
protected:
    // Status 1 means set up, so no registration or error row gets in the way. The first argument
    // stands for the program path, as in argv.
    std::unique_ptr<KestrowApp> makeApp(std::vector<std::string> arguments = { "/opt/Kestrow" })
    {
        return std::make_unique<KestrowApp>(bundle, std::move(arguments), std::make_shared<FixedStatusAgent>(1),
            BridgeUpdater::create(bundle, controllerFactory()));
    }
};

TEST_F(KestrowAppTest, TheWindowIsTitledKestrowAndTakesItsContentsWidth)
{
    auto app = makeApp();
    app->window().show();
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(app->window().windowTitle(), "Kestrow");
    EXPECT_EQ(app->window().width(), 360);
    EXPECT_EQ(app->statusView().width(), 360);
}

TEST_F(KestrowAppTest, CheckForUpdatesFollowsAboutAndIsEnabledExactlyWhileTheUpdaterCanCheck)
{
    auto app = makeApp();
    auto actions = app->applicationMenu().actions();
    // Asserted, not just expected, because the next lines index into the list.
    ASSERT_GE(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "About Kestrow");
    ASSERT_EQ(actions[1], app->checkForUpdatesAction());
    // The text ends in the single character U+2026, not in three dots.
    EXPECT_EQ(actions[1]->text(), QString::fromUtf8("Check for Updates\u2026"));
    EXPECT_FALSE(actions[1]->isEnabled());
    ASSERT_TRUE(processEventsUntil([&] { return actions[1]->isEnabled(); }));
    std::vector<bool> enabled;
    // Connected only after the item was first enabled, so the list holds just what the trigger
    // causes: false when the check starts, true when it ends. An extra change in between, such as
    // false, false, true, would never equal the expected pair and the wait would time out.
    QObject::connect(actions[1], &QAction::changed, [&] { enabled.push_back(actions[1]->isEnabled()); });
    actions[1]->trigger();
    // No loop runs between the trigger and this line, so the check must start within the trigger
    // itself.
    EXPECT_EQ(driver->events, std::vector<std::string> { "check:user" });
    ASSERT_TRUE(processEventsUntil([&] { return enabled == std::vector<bool> { false, true }; }));
    EXPECT_EQ(driver->events, (std::vector<std::string> { "check:user", "upToDate" }));
}

class UnconfiguredUpdaterTest : public KestrowAppTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnconfiguredUpdaterTest, HasNoControllerNoMenuItemAndNoLaunchCheck)
{
    writeInfoPlist(GetParam());
    // The launch argument asks for a check, so a silent driver shows that the request is dropped
    // when there is no updater to run it.
    auto app = makeApp({ "/opt/Kestrow", "--check-for-updates" });
    EXPECT_EQ(app->checkForUpdatesAction(), nullptr);
    for (auto* action : app->applicationMenu().actions())
        EXPECT_FALSE(action->text().startsWith("Check for Updates"));
    app->window().show();
    processEventsFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(driver->events.empty());
}

// The lists range from neither key, through one key without the other, to both present with a
// value that cannot be used. They are XML, whose characters a test name may not contain, so the
// cases are named by position: InfoPlist3 is the one whose feed URL is an integer.
INSTANTIATE_TEST_SUITE_P(InfoPlists, UnconfiguredUpdaterTest,
    ::testing::Values("",
        "<key>KestrowUpdatePublicKey</key><string>a2V5</string>",
        "<key>KestrowUpdateFeedURL</key><string>file:///feed.xml</string>",
        "<key>KestrowUpdateFeedURL</key><integer>1</integer><key>KestrowUpdatePublicKey</key><string>a2V5</string>",
        "<key>KestrowUpdateFeedURL</key><string></string><key>KestrowUpdatePublicKey</key><string>a2V5</string>",
        "<key>KestrowUpdateFeedURL</key><string>file:///feed.xml</string><key>KestrowUpdatePublicKey</key><string></string>"),
    [](const auto& info) { return "InfoPlist" + std::to_string(info.index); });

struct ArgumentsCase : kestrow::testing::NamedCase {
    std::vector<std::string> arguments;
    bool userCheck;
};

class LaunchArgumentTest : public KestrowAppTest, public ::testing::WithParamInterface<ArgumentsCase> {};

TEST_P(LaunchArgumentTest, OnlyTheExactArgumentAsksForAUserCheckOnceTheUpdaterCanCheck)
{
    auto app = makeApp(GetParam().arguments);
    app->window().show();
    ASSERT_TRUE(processEventsUntil([&] { return app->checkForUpdatesAction()->isEnabled(); }));
    // The value that enables the item also releases a waiting check. The added 100 ms lets that
    // check end, so "upToDate" is in the list, and gives an unwanted check time to appear in the
    // other cases.
    processEventsFor(std::chrono::milliseconds(100));
    auto expected = GetParam().userCheck ? std::vector<std::string> { "check:user", "upToDate" } : std::vector<std::string> {};
    EXPECT_EQ(driver->events, expected);
}

// The argument counts at any position after the program path but must match as a whole:
// "--check-for-updates=1" and "--check-for-updates-now" both begin with it and are ignored.
INSTANTIATE_TEST_SUITE_P(Arguments, LaunchArgumentTest,
    ::testing::Values(ArgumentsCase { "AmongOtherArguments", { "/opt/Kestrow", "-v", "--check-for-updates", "extra" }, true },
        ArgumentsCase { "Alone", { "/opt/Kestrow", "--check-for-updates" }, true },
        ArgumentsCase { "NoArguments", { "/opt/Kestrow" }, false },
        ArgumentsCase { "WithAValue", { "/opt/Kestrow", "--check-for-updates=1" }, false },
        ArgumentsCase { "InOtherLetterCase", { "/opt/Kestrow", "--Check-For-Updates" }, false },
        ArgumentsCase { "AsPrefixOfALongerArgument", { "/opt/Kestrow", "--check-for-updates-now" }, false }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::apptesting
