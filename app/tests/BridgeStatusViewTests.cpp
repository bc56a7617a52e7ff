/*
 * Checks what the status view's rows say for given agent states, configurations and marker files,
 * reading the labels by object name. Fixed agents supply states and failures directly, while the
 * real systemd agent works on the unit folder in the fixture's home. Constructing a view is enough
 * to fill its rows; showing it is what triggers registration. Later changes are seen through the
 * view's own refresh, which needs the event loop served, or through a direct refresh().
 */
#include "app/BridgeStatusView.hpp"
#include "app/KestrowApp.hpp"
#include "app/tests/AppTestSupport.hpp"
#include "platform/launchagent/SystemdLaunchAgent.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <QLabel>
#include <fstream>
#include <gtest/gtest.h>

namespace kestrow::apptesting {
namespace {

namespace fs = std::filesystem;

// Finds hidden labels as well, so a text can be read before the view is shown. The name must
// belong to an existing label below the view.
QString textOf(const QWidget& view, const char* name)
{
    return view.findChild<QLabel*>(name)->text();
}

// isVisible() also needs every ancestor to be shown, so this is false for any view that has not
// been shown yet, whatever the row's own state.
bool errorRowShown(const QWidget& view)
{
    return view.findChild<QLabel*>("registrationError")->isVisible();
}

// The status is a plain int so that cases can hold values outside the named ones; FixedStatusAgent
// casts it to AgentStatus.
struct StatusCase : kestrow::testing::NamedCase {
    int status;
    const char* text;
    bool registers;
};

// The TEST_F tests below use this fixture too. They run once, without a parameter, and so must not
// call GetParam().
class LaunchAgentRowTest : public AppTest, public ::testing::WithParamInterface<StatusCase> {};

// Every status value, with a registration that fails: only "not set up" values try it and show why.
TEST_P(LaunchAgentRowTest, ShowsTheStatusTextAndRegistersOnlyWhenNotSetUp)
{
    auto agent = std::make_shared<FixedStatusAgent>(GetParam().status, "The unit folder is read-only.");
    BridgeStatusView view(agent, bundle);
    view.show();
    EXPECT_EQ(textOf(view, "launchAgentValue"), GetParam().text);
    // The agent's status stays as given even after a registration attempt, so the text above holds
    // before and after it, and the count shows whether the view tried.
    EXPECT_EQ(agent->registrations, GetParam().registers ? 1 : 0);
    EXPECT_EQ(errorRowShown(view), GetParam().registers);
    if (GetParam().registers) {
        EXPECT_EQ(textOf(view, "registrationError"), "The unit folder is read-only.");
    }
}

// NotFound (3) registers just as NotRegistered (0) does. The values 4 and -1 lie on either side of
// the named range and must read "Unknown" without a registration.
INSTANTIATE_TEST_SUITE_P(Statuses, LaunchAgentRowTest,
    ::testing::Values(StatusCase { "NotRegistered", 0, "Not set up", true }, StatusCase { "Enabled", 1, "Set up", false },
        StatusCase { "RequiresApproval", 2, "Allow in Login Items", false }, StatusCase { "NotFound", 3, "Not set up", true },
        StatusCase { "ValueAfterTheNamedOnes", 4, "Unknown", false }, StatusCase { "NegativeValue", -1, "Unknown", false }),
    kestrow::testing::caseName);

TEST_F(LaunchAgentRowTest, RegistrationRunsEachTimeTheViewIsShownAndASuccessShowsNoErrorRow)
{
    // With no failure text registration succeeds, yet the status remains 0, so the second show()
    // finds the agent not set up again and brings the count to 2.
    auto agent = std::make_shared<FixedStatusAgent>(0);
    BridgeStatusView view(agent, bundle);
    view.show();
    view.hide();
    view.show();
    EXPECT_EQ(agent->registrations, 2);
    EXPECT_FALSE(errorRowShown(view));
}

TEST_F(LaunchAgentRowTest, ANewAgentIsRegisteredWhenShownAndItsUnitsPassSystemdVerification)
{
    auto agent = std::make_shared<WithServiceManager>(launchagent::SystemdLaunchAgent::agentService(bundle));
    BridgeStatusView view(agent, bundle);
    // Construction alone reads the state and registers nothing; the units appear only with show().
    EXPECT_EQ(textOf(view, "launchAgentValue"), "Not set up");
    view.show();
    EXPECT_EQ(textOf(view, "launchAgentValue"), "Set up");
    EXPECT_FALSE(errorRowShown(view));
    auto units = home() / "config/systemd/user";
    // The fixture narrows SYSTEMD_UNIT_PATH to the home's unit folder. It is removed for this
    // command so that systemd-analyze searches its usual folders for units that these two refer
    // to.
    std::string command = "env -u SYSTEMD_UNIT_PATH systemd-analyze verify --man=no " + (units / "org.kestrow.KestrowService.socket").string() + " "
        + (units / "org.kestrow.KestrowService.service").string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(LaunchAgentRowTest, AnAgentAwaitingApprovalIsNotRegisteredAgainAndTheRowFollowsWithinASecond)
{
    auto agent = launchagent::SystemdLaunchAgent::agentService(bundle);
    ASSERT_TRUE(agent->registerAndReturnError());
    auto link = home() / "config/systemd/user/sockets.target.wants/org.kestrow.KestrowService.socket";
    // Removes only the link that enables the socket. The unit files stay, which is what sets
    // "awaiting approval" apart from "not set up".
    fs::remove(link);
    BridgeStatusView view(std::make_shared<WithServiceManager>(agent), bundle);
    view.show();
    EXPECT_EQ(textOf(view, "launchAgentValue"), "Allow in Login Items");
    EXPECT_FALSE(fs::is_symlink(link)) << "no registration call";
    EXPECT_FALSE(errorRowShown(view));
    // The user approves (enables the socket); the next tick shows it.
    fs::create_symlink(home() / "config/systemd/user/org.kestrow.KestrowService.socket", link);
    // Nothing calls refresh() or show() here, so the text can change only through the view's own
    // refresh, run by the event loop.
    EXPECT_TRUE(processEventsUntil([&] { return textOf(view, "launchAgentValue") == "Set up"; }));
}

TEST_F(LaunchAgentRowTest, AFailedRegistrationShowsItsTextInASmallerDimmedRowAndTheWindowGrows)
{
    // Without the updater keys neither window gets an updater, so no launch check runs beside the
    // layout being measured.
    writeInfoPlist("");
    auto emptyHome = home() / "unused";
    // An agent that is already set up shows no error row, which gives the height to compare with.
    KestrowApp working(bundle, {}, std::make_shared<FixedStatusAgent>(1), BridgeUpdater::create(bundle, controllerFactory()));
    working.window().show();
    processEventsFor(std::chrono::milliseconds(50));
    int usualHeight = working.window().height();

    fs::create_directories(home() / "config/systemd");
    // A regular file at the folder's path makes the real agent's registration fail. It can be
    // created because nothing in this test has registered units before.
    std::ofstream(home() / "config/systemd/user") << "a file where the unit folder belongs";
    KestrowApp failing(bundle, {}, std::make_shared<WithServiceManager>(launchagent::SystemdLaunchAgent::agentService(bundle)),
        BridgeUpdater::create(bundle, controllerFactory()));
    failing.window().show();
    processEventsFor(std::chrono::milliseconds(50));
    auto& view = failing.statusView();
    EXPECT_EQ(textOf(view, "launchAgentValue"), "Not set up");
    ASSERT_TRUE(errorRowShown(view));
    EXPECT_TRUE(textOf(view, "registrationError").startsWith("Could not"));
    auto* row = view.findChild<QLabel*>("registrationError");
    auto* value = view.findChild<QLabel*>("launchAgentValue");
    EXPECT_LT(row->font().pointSizeF(), value->font().pointSizeF());
    EXPECT_NE(row->palette().color(row->foregroundRole()), value->palette().color(value->foregroundRole()));
    EXPECT_GT(failing.window().height(), usualHeight);
    // The longer content may add height only; the width stays the same.
    EXPECT_EQ(failing.window().width(), 360);
}

// Without a user service manager the agent's units start nothing, whatever their state: the row
// says so instead of a registration state, and the hint below it points at running the service by
// hand. Registration still runs, for the units to take effect when a manager starts.
TEST_F(LaunchAgentRowTest, WithoutAServiceManagerTheRowSaysSoAndAHintPointsAtRunningTheServiceByHand)
{
    // Of these three states only 0 calls for registration, so the missing manager must neither
    // suppress that call nor add one for 1 and 2.
    for (int status : { 0, 1, 2 }) {
        auto agent = std::make_shared<FixedStatusAgent>(status);
        agent->managerReachable = false;
        BridgeStatusView view(agent, bundle);
        view.show();
        EXPECT_EQ(textOf(view, "launchAgentValue"), "No user service manager") << status;
        EXPECT_TRUE(view.findChild<QLabel*>("serviceManagerHint")->isVisible()) << status;
        EXPECT_TRUE(textOf(view, "serviceManagerHint").contains("by hand")) << status;
        EXPECT_EQ(agent->registrations, status == 0 ? 1 : 0) << status;

        // A manager that starts later is seen by the view's own refresh, without its being shown again.
        agent->managerReachable = true;
        // The view shares this agent, so the changed flag reaches it at its next refresh.
        EXPECT_TRUE(processEventsUntil([&] { return textOf(view, "launchAgentValue") != "No user service manager"; }));
        EXPECT_EQ(textOf(view, "launchAgentValue"), BridgeStatusView::launchAgentText(launchagent::AgentStatus(status)));
        EXPECT_FALSE(view.findChild<QLabel*>("serviceManagerHint")->isVisible());
    }
}

class ServiceRowTest : public AppTest {};

TEST_F(ServiceRowTest, WithoutAConfigurationFileOrItsKeysTheServiceIsUnknownWhileTheAgentRowWorks)
{
    auto agent = std::make_shared<FixedStatusAgent>(1);
    // The first list lacks the team and service keys. The second has all three, so only its extra
    // integer entry can make the service unknown: the same list without it reads "Not running" in
    // the next test.
    for (auto entries : { std::string("<key>AppGroup</key><string>T1.grp</string>"),
             configurationEntries() + "<key>Extra</key><integer>1</integer>" }) {
        writeConfiguration(entries);
        BridgeStatusView view(agent, bundle);
        EXPECT_EQ(textOf(view, "serviceValue"), "Unknown");
        EXPECT_EQ(textOf(view, "launchAgentValue"), "Set up");
    }
    fs::remove(bundle / "Contents/Resources/BridgeConfiguration.plist");
    BridgeStatusView view(agent, bundle);
    EXPECT_EQ(textOf(view, "serviceValue"), "Unknown");
}

TEST_F(ServiceRowTest, NoMarkerFileReadsNotRunningAndCreatesNone)
{
    BridgeStatusView view(std::make_shared<FixedStatusAgent>(1), bundle);
    EXPECT_EQ(textOf(view, "serviceValue"), "Not running");
    // Looking for the marker must not create it, as its existence would then say something about
    // the service.
    EXPECT_FALSE(fs::exists(markerPath()));
}

TEST_F(ServiceRowTest, AMarkerThatCannotBeTestedReadsUnknown)
{
    BridgeStatusView view(std::make_shared<FixedStatusAgent>(1), bundle);
    // The fixture creates only the data folder, so the group's folders have to be made before the
    // link can be placed.
    fs::create_directories(markerPath().parent_path());
    fs::create_symlink("/etc/hostname", markerPath());
    // The view was built before the link existed, so the rows must be read again. A symbolic link
    // at the marker's path then gives "Unknown", not "Not running" as for an absent marker.
    view.refresh();
    EXPECT_EQ(textOf(view, "serviceValue"), "Unknown");
}

} // namespace
} // namespace kestrow::apptesting
