#include "platform/launchagent/SystemdLaunchAgent.hpp"

#include "platform/launchagent/UnitFiles.hpp"
#include "platform/system/LocalSocketAddress.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace kestrow::launchagent {
namespace {

namespace fs = std::filesystem;

// The arguments go into the XML unescaped, so a case can pass a character reference such as &#10;
// and have the XML reader turn it into a newline.
std::string agentPlist(const std::string& label, const std::string& program, const std::string& serviceName)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Label</key><string>" + label + "</string>"
           "<key>BundleProgram</key><string>" + program + "</string>"
           "<key>MachServices</key><dict><key>" + serviceName + "</key><true/></dict>"
           "</dict></plist>\n";
}

// A bundle with a launch-agent list and a real executable where it points, in a folder whose name
// holds every character that systemd would otherwise interpret.
class SystemdLaunchAgentTest : public testing::FdLeakCheckedTest {
protected:
    void SetUp() override
    {
        FdLeakCheckedTest::SetUp();
        fs::create_directories(home.path() / "config");
        fs::create_directories(home.path() / "runtime");
        fs::permissions(home.path() / "runtime", fs::perms::owner_all);
        ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home.path() / "runtime").c_str(), 1);
        // The manager's search path: the user's folder, then a folder that plays the system's
        // (/usr/lib/systemd/user, where the package ships units), and nothing of this machine's.
        ::setenv("SYSTEMD_UNIT_PATH", (unitDirectory().string() + ":" + systemDirectory().string()).c_str(), 1);
        bundle = home.path() / "Apps 100% $HOME %h" / "Kestrow.app";
        fs::create_directories(bundle / "Contents/Helpers");
        fs::copy_file("/bin/true", bundle / "Contents/Helpers/KestrowService");
        writePlist(agentPlist("org.kestrow.KestrowService", "Helpers/KestrowService", "KESTROWDEV.grp.kestrow-v1"));
    }

    void writePlist(const std::string& text)
    {
        fs::create_directories(bundle / "Contents/Library/LaunchAgents");
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the list is complete on disk when the agent reads it. Opening it truncates, so a second
        // call replaces the list that SetUp wrote.
        std::ofstream(bundle / "Contents/Library/LaunchAgents/KestrowAgent.plist") << text;
    }

    fs::path unitDirectory() const { return home.path() / "config/systemd/user"; }
    fs::path systemDirectory() const { return home.path() / "usr/lib/systemd/user"; }
    fs::path wantsLink() const { return unitDirectory() / "sockets.target.wants/org.kestrow.KestrowService.socket"; }

    // The units that a package ships, as the build makes them for the bundle installed at
    // installedBundle, and the link that enables the socket for every user, if asked.
    void shipUnits(const fs::path& installedBundle, bool enabledForEveryone)
    {
        auto agent = AgentPropertyList::read(bundle / "Contents/Library/LaunchAgents/KestrowAgent.plist");
        ASSERT_TRUE(agent);
        auto units = makeUnitFiles(*agent, installedBundle);
        ASSERT_TRUE(units);
        fs::create_directories(systemDirectory() / "sockets.target.wants");
        std::ofstream(systemDirectory() / units->socketUnitName) << units->socketUnit;
        std::ofstream(systemDirectory() / units->serviceUnitName) << units->serviceUnit;
        if (enabledForEveryone)
            fs::create_symlink(systemDirectory() / units->socketUnitName, systemDirectory() / "sockets.target.wants" / units->socketUnitName);
    }

    // The unit files of the user's folder, by name.
    std::vector<std::string> userUnits() const
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(unitDirectory(), error))
            if (!entry.is_directory())
                names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    testing::TemporaryDirectory home;
    fs::path bundle;
};

TEST_F(SystemdLaunchAgentTest, RegistrationTakesANewAgentFromNotRegisteredToEnabled)
{
    auto agent = SystemdLaunchAgent::agentService(bundle);
    EXPECT_EQ(agent->status(), AgentStatus::notRegistered);
    ASSERT_TRUE(agent->registerAndReturnError());
    EXPECT_EQ(agent->status(), AgentStatus::enabled);
    EXPECT_TRUE(fs::is_regular_file(unitDirectory() / "org.kestrow.KestrowService.socket"));
    EXPECT_TRUE(fs::is_regular_file(unitDirectory() / "org.kestrow.KestrowService.service"));
    // The link must hold the absolute path of the unit, not a relative one.
    EXPECT_EQ(fs::read_symlink(wantsLink()), unitDirectory() / "org.kestrow.KestrowService.socket");
}

TEST_F(SystemdLaunchAgentTest, TheWrittenUnitsPassSystemdVerificationAndStartTheBundlesExecutable)
{
    ASSERT_TRUE(SystemdLaunchAgent::agentService(bundle)->registerAndReturnError());
    // With the machine's own search path, where the targets the units name are.
    std::string command = "env -u SYSTEMD_UNIT_PATH systemd-analyze verify --man=no '" + (unitDirectory() / "org.kestrow.KestrowService.socket").string()
        + "' '" + (unitDirectory() / "org.kestrow.KestrowService.service").string() + "' 2>&1";
    // The bundle's folder holds a single quote nowhere, so the command line above is exact.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output.find("not executable"), std::string::npos) << output;
}

TEST_F(SystemdLaunchAgentTest, UnitsInstalledButDisabledByTheUserRequireApproval)
{
    auto agent = SystemdLaunchAgent::agentService(bundle);
    ASSERT_TRUE(agent->registerAndReturnError());
    // Removing only the link leaves both units in place, the state that systemctl --user disable
    // leaves behind.
    fs::remove(wantsLink());
    EXPECT_EQ(agent->status(), AgentStatus::requiresApproval);
}

TEST_F(SystemdLaunchAgentTest, UnitsOfABundleThatMovedCountAsNotRegistered)
{
    ASSERT_TRUE(SystemdLaunchAgent::agentService(bundle)->registerAndReturnError());
    auto moved = home.path() / "Moved.app";
    // The label, and so the unit names, stay the same after the move, but the units on disk still
    // carry the old path in ExecStart. The second registration has to overwrite them.
    fs::rename(bundle, moved);
    auto agent = SystemdLaunchAgent::agentService(moved);
    EXPECT_EQ(agent->status(), AgentStatus::notRegistered);
    ASSERT_TRUE(agent->registerAndReturnError());
    EXPECT_EQ(agent->status(), AgentStatus::enabled);
}

TEST_F(SystemdLaunchAgentTest, ABundleWithoutTheListIsNotFoundAndRegistrationSaysSo)
{
    fs::remove(bundle / "Contents/Library/LaunchAgents/KestrowAgent.plist");
    auto agent = SystemdLaunchAgent::agentService(bundle);
    EXPECT_EQ(agent->status(), AgentStatus::notFound);
    auto registered = agent->registerAndReturnError();
    ASSERT_FALSE(registered);
    EXPECT_NE(registered.error().find("KestrowAgent.plist"), std::string::npos);
    // The list has to be read before anything is created: a refused registration leaves not even
    // an empty unit folder.
    EXPECT_FALSE(fs::exists(unitDirectory()));
}

TEST_F(SystemdLaunchAgentTest, AFailedRegistrationReportsWhyAndLeavesTheStatusNotRegistered)
{
    fs::create_directories(home.path() / "config/systemd");
    // A regular file where the folder belongs makes the write fail for root too, whom missing
    // permissions would not stop.
    std::ofstream(unitDirectory()) << "a file where the unit folder belongs";
    auto agent = SystemdLaunchAgent::agentService(bundle);
    auto registered = agent->registerAndReturnError();
    ASSERT_FALSE(registered);
    EXPECT_NE(registered.error().find("Could not"), std::string::npos) << registered.error();
    EXPECT_EQ(agent->status(), AgentStatus::notRegistered);
}

enum class ShippedFor { thisBundle, anotherBundle };
enum class UserFolder { empty, olderCopies };
enum class Link { none, toTheShippedSocket };

struct ShippedUnitsCase : kestrow::testing::NamedCase {
    ShippedFor shippedFor;
    bool enabledForEveryone;
    UserFolder userFolder;
    AgentStatus before;
    std::vector<std::string> userUnitsAfter;
    Link userLinkAfter;
};

class ShippedUnitsTest : public SystemdLaunchAgentTest, public ::testing::WithParamInterface<ShippedUnitsCase> {};

// Units that the package ships for the installed bundle are the agent's own, and the manager loads
// them unless the user's folder hides them: the agent ends up enabled with no second copy of them
// in the user's folder (only the enabling link, when nobody enabled the shipped socket).
TEST_P(ShippedUnitsTest, RegistrationEnablesThemWithoutACopyOfWhatTheSystemShips)
{
    const auto& param = GetParam();
    shipUnits(param.shippedFor == ShippedFor::thisBundle ? bundle : fs::path("/usr/lib/kestrow/Kestrow.app"),
        param.enabledForEveryone);
    if (param.userFolder == UserFolder::olderCopies) {
        // As an earlier app wrote them without XDG_RUNTIME_DIR: listening in a private /tmp folder.
        fs::create_directories(wantsLink().parent_path());
        std::ofstream(unitDirectory() / "org.kestrow.KestrowService.socket") << "[Socket]\nListenStream=/tmp/kestrow-0/G/socket\n";
        std::ofstream(unitDirectory() / "org.kestrow.KestrowService.service") << "[Service]\nExecStart=/old/KestrowService\n";
        fs::create_symlink(unitDirectory() / "org.kestrow.KestrowService.socket", wantsLink());
    }
    auto agent = SystemdLaunchAgent::agentService(bundle);
    EXPECT_EQ(agent->status(), param.before);
    ASSERT_TRUE(agent->registerAndReturnError());
    EXPECT_EQ(agent->status(), AgentStatus::enabled);
    EXPECT_EQ(userUnits(), param.userUnitsAfter);
    if (param.userLinkAfter == Link::none) {
        EXPECT_FALSE(fs::exists(wantsLink()));
    } else {
        EXPECT_EQ(fs::read_symlink(wantsLink()), systemDirectory() / "org.kestrow.KestrowService.socket");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShippedUnitsTest,
    ::testing::Values(
        ShippedUnitsCase { "EnabledForEveryoneAreSetUpAlready", ShippedFor::thisBundle, true, UserFolder::empty,
            AgentStatus::enabled, {}, Link::none },
        ShippedUnitsCase { "EnabledForNobodyAreEnabledForTheUser", ShippedFor::thisBundle, false, UserFolder::empty,
            AgentStatus::notRegistered, {}, Link::toTheShippedSocket },
        // Older files of the user's folder that hide the shipped ones are removed, the link kept.
        ShippedUnitsCase { "HiddenByOlderCopiesInTheUsersFolder", ShippedFor::thisBundle, false, UserFolder::olderCopies,
            AgentStatus::notRegistered, {}, Link::toTheShippedSocket },
        // The shipped service runs the installed bundle's program: a copy of the app elsewhere
        // writes its own service unit, which the manager loads first, and the shipped socket unit,
        // the same for every bundle, starts it.
        ShippedUnitsCase { "ForAnotherBundle", ShippedFor::anotherBundle, true, UserFolder::empty, AgentStatus::notRegistered,
            { "org.kestrow.KestrowService.service" }, Link::none }),
    kestrow::testing::caseName);

// A mask is the user's way to turn a shipped unit off for good: the agent then awaits the user's
// approval, and registration neither writes over the mask nor enables anything.
TEST_F(SystemdLaunchAgentTest, AMaskedUnitRequiresApprovalAndRegistrationLeavesItMasked)
{
    shipUnits(bundle, true);
    fs::create_directories(unitDirectory());
    fs::create_symlink("/dev/null", unitDirectory() / "org.kestrow.KestrowService.socket");
    auto agent = SystemdLaunchAgent::agentService(bundle);
    EXPECT_EQ(agent->status(), AgentStatus::requiresApproval);
    auto registered = agent->registerAndReturnError();
    ASSERT_FALSE(registered);
    EXPECT_NE(registered.error().find("unmask"), std::string::npos) << registered.error();
    EXPECT_EQ(fs::read_symlink(unitDirectory() / "org.kestrow.KestrowService.socket"), "/dev/null");
    EXPECT_FALSE(fs::exists(unitDirectory() / "org.kestrow.KestrowService.service"));
}

// Reachable means that something listens on the manager's socket in the session's runtime
// directory; the file that a manager which went away leaves behind does not count.
TEST_F(SystemdLaunchAgentTest, TheServiceManagerIsReachableOnlyWhileSomethingListensOnItsSocket)
{
    auto agent = SystemdLaunchAgent::agentService(bundle);
    EXPECT_FALSE(agent->serviceManagerReachable());
    fs::create_directories(home.path() / "runtime/systemd");
    auto address = system::LocalSocketAddress::inDirectory((home.path() / "runtime/systemd").string(), "private");
    ASSERT_TRUE(address);
    {
        auto manager = system::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_TRUE(manager);
        ASSERT_TRUE(address->bind(manager->get()));
        ASSERT_EQ(::listen(manager->get(), 4), 0);
        EXPECT_TRUE(agent->serviceManagerReachable());
    }
    EXPECT_TRUE(fs::exists(home.path() / "runtime/systemd/private"));
    EXPECT_FALSE(agent->serviceManagerReachable());
}

// Only WithParamInterface is added, because the fixture already derives from testing::Test and
// TestWithParam would bring in a second copy of that base.
class InvalidAgentListTest : public SystemdLaunchAgentTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(InvalidAgentListTest, AnInvalidListIsNotFoundAndNothingIsWritten)
{
    // Replaces the valid list from SetUp while the executable stays in place, so the list alone
    // decides the outcome.
    writePlist(GetParam());
    auto agent = SystemdLaunchAgent::agentService(bundle);
    EXPECT_EQ(agent->status(), AgentStatus::notFound);
    EXPECT_FALSE(agent->registerAndReturnError());
    EXPECT_FALSE(fs::exists(unitDirectory()));
}

// The cases are a newline and a path in the label, a program that is absolute or climbs out of the
// bundle, a newline in the program given as a character reference, a service name with a path in
// it, a list with only a label, and text that is no list. They are named List0 to List7 by
// position, so a case inserted in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Lists, InvalidAgentListTest,
    ::testing::Values(agentPlist("a\nb", "Helpers/KestrowService", "G.kestrow-v1"),
        agentPlist("../../evil", "Helpers/KestrowService", "G.kestrow-v1"),
        agentPlist("org.kestrow.KestrowService", "/bin/sh", "G.kestrow-v1"),
        agentPlist("org.kestrow.KestrowService", "../../bin/sh", "G.kestrow-v1"),
        agentPlist("org.kestrow.KestrowService", "Helpers/Kestrow&#10;Service", "G.kestrow-v1"),
        agentPlist("org.kestrow.KestrowService", "Helpers/KestrowService", "G/../x"),
        "<plist><dict><key>Label</key><string>x</string></dict></plist>",
        "not a property list"),
    [](const auto& info) { return "List" + std::to_string(info.index); });

} // namespace
} // namespace kestrow::launchagent
