/*
 * Exercises registration and status of the launch agent against real files in a temporary home.
 * The fixture points XDG_CONFIG_HOME and XDG_RUNTIME_DIR into that home, then builds a bundle with
 * an executable and a valid property list. Tests change one thing, such as the wants link, the
 * bundle's place or the list, and check the reported status, the error text or what is on disk.
 * One test also hands the written units to systemd-analyze.
 */
#include "platform/launchagent/SystemdLaunchAgent.hpp"

#include "platform/launchagent/UnitFiles.hpp"
#include "platform/system/testing/TestSupport.hpp"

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
        // Both directories must exist and be named in the environment before a test creates an
        // agent, or the units would land in the real user's configuration.
        fs::create_directories(home.path() / "config");
        fs::create_directories(home.path() / "runtime");
        // The XDG specification asks for a runtime directory that only its owner can enter, hence
        // mode 0700.
        fs::permissions(home.path() / "runtime", fs::perms::owner_all);
        ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home.path() / "runtime").c_str(), 1);
        bundle = home.path() / "Apps 100% $HOME %h" / "Kestrow.app";
        fs::create_directories(bundle / "Contents/Helpers");
        // A real program is needed because systemd-analyze verify checks that the file named by
        // ExecStart can be executed.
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
    // This is the link that systemctl enable makes for a unit with WantedBy=sockets.target; its
    // presence separates enabled from requires approval.
    fs::path wantsLink() const { return unitDirectory() / "sockets.target.wants/org.kestrow.KestrowService.socket"; }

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
    // popen passes on only standard output, so 2>&1 is needed to get the complaints into the
    // failure message. Where systemd-analyze is not installed the shell exits with 127 and the
    // test fails.
    std::string command = "systemd-analyze verify --man=no '" + (unitDirectory() / "org.kestrow.KestrowService.socket").string()
        + "' '" + (unitDirectory() / "org.kestrow.KestrowService.service").string() + "' 2>&1";
    // The bundle's folder holds a single quote nowhere, so the command line above is exact.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    // fread returns 0 at the end of the output. Reading to the end before pclose keeps the child
    // from being cut off while it still writes.
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    // pclose returns a wait status, not an exit code, so it has to be taken apart with WIFEXITED
    // and WEXITSTATUS.
    int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // The text is searched as well, so a complaint about the executable fails the test even if the
    // exit status is 0.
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
