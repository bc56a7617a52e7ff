// The command lines of our programs, run as a user runs them: --help and --version print and exit
// 0 with no side effect, usage errors exit 2 and runtime failures 1, each with a message that
// names the problem. Each case runs the real program in a private session.

#include "platform/system/System.hpp"
#include "platform/system/testing/ChildProcess.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <sys/wait.h>

namespace kestrow {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Session {
    full,            // XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME and HOME in a temporary folder
    withoutRuntime,  // the same without XDG_RUNTIME_DIR
};

struct CommandCase : kestrow::testing::NamedCase {
    const char* program;
    std::vector<std::string> arguments;
    int status;
    std::string text; // found in what the program wrote (standard output and error together)
    Session session = Session::full;
};

// Printed as the command line it runs, which its name leaves out.
void PrintTo(const CommandCase& command, std::ostream* stream)
{
    *stream << command.program;
    for (const auto& argument : command.arguments)
        *stream << " " << argument;
}

class CommandLineTest : public ::testing::TestWithParam<CommandCase> {
protected:
    void SetUp() override
    {
        for (const char* folder : { "run", "config", "data", "home" })
            fs::create_directory(m_root.path() / folder, m_root.path());
        fs::permissions(m_root.path() / "run", fs::perms::owner_all);
        if (GetParam().session == Session::full)
            ::setenv("XDG_RUNTIME_DIR", (m_root.path() / "run").c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        // Without the variable a program takes this machine's /run/user/<uid> for the session's
        // runtime directory, as it should, where a login manager made one.
        if (GetParam().session == Session::withoutRuntime && system::sessionRuntimeDirectory())
            GTEST_SKIP() << "this user has a session runtime directory in /run/user, which programs use without XDG_RUNTIME_DIR";
        ::setenv("XDG_CONFIG_HOME", (m_root.path() / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_root.path() / "data").c_str(), 1);
        ::setenv("HOME", (m_root.path() / "home").c_str(), 1);
        // A host app that got as far as its window would show it here, and keep running.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    // Every file the program left in the session, by its path in it.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(m_root.path()))
            if (!entry.is_directory())
                found.push_back(fs::relative(entry.path(), m_root.path()).string());
        return found;
    }

private:
    testing::TemporaryDirectory m_root;
};

TEST_P(CommandLineTest, ExitsWithTheStatusAndTextAUserExpects)
{
    const auto& command = GetParam();
    std::vector<std::string> argv { command.program };
    argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
    auto process = testing::ChildProcess::spawn(argv);
    ASSERT_TRUE(process);
    std::string output;
    while (auto line = process->readLine(30s))
        output += *line + "\n";
    auto status = process->waitForExit(30s);
    ASSERT_TRUE(status) << "still running after it closed its output";
    output += process->errorOutput();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by a signal\n" << output;
    EXPECT_EQ(WEXITSTATUS(*status), command.status) << output;
    EXPECT_THAT(output, ::testing::HasSubstr(command.text));
    // Help, the version and usage errors are answered before the program does anything; a
    // runtime failure may have begun its work (the frame-server directory's lock, say).
    if (command.status != 1) {
        EXPECT_THAT(leftovers(), ::testing::IsEmpty());
    }
}

const std::string version = KESTROW_VERSION;
const std::string validUuid = "0f8e5a4c-1d2b-4c3d-8e9f-a0b1c2d3e4f5";

std::vector<CommandCase> cases()
{
    std::vector<CommandCase> all {
        { "ServiceHelp", KESTROW_SERVICE, { "--help" }, 0, "Usage: KestrowService" },
        { "ServiceVersion", KESTROW_SERVICE, { "--version" }, 0, "KestrowService " + version + "\n" },
        // It runs whatever it is given, so its help must not promise otherwise.
        { "ServiceHelpSaysArgumentsAreIgnored", KESTROW_SERVICE, { "-h" }, 0, "It ignores any arguments it is given" },
        { "AppHelp", KESTROW_APP, { "--help" }, 0, "Usage: Kestrow [--check-for-updates]" },
        { "AppVersionAmongOtherArguments", KESTROW_APP, { "--check-for-updates", "--version" }, 0, "Kestrow " + version + "\n" },
        // Refused before the window opens and before any unit is written (no leftovers).
        { "AppUnknownOption", KESTROW_APP, { "--bogus" }, 2, "Kestrow: unknown argument '--bogus'" },
        { "AppUnknownOptionAfterItsOwn", KESTROW_APP, { "--check-for-updates", "--bogus" }, 2, "unknown argument '--bogus'" },
        { "AppLaunchArgumentWithAValue", KESTROW_APP, { "--check-for-updates=yes" }, 2, "Usage: Kestrow" },
        { "AppQtOption", KESTROW_APP, { "-platform", "offscreen" }, 2, "unknown argument '-platform'" },
        { "ListHelp", KESTROW_FS_LIST, { "-h" }, 0, "Usage: kestrow-fs-list" },
        { "ListVersion", KESTROW_FS_LIST, { "--version" }, 0, "kestrow-fs-list " + version + "\n" },
        { "ListUnknownOption", KESTROW_FS_LIST, { "--bogus" }, 2, "unknown argument '--bogus'" },
        { "ListWithoutRuntime", KESTROW_FS_LIST, {}, 1, "XDG_RUNTIME_DIR is not set", Session::withoutRuntime },
        { "PublishVersion", KESTROW_FS_PUBLISH, { "--version" }, 0, "kestrow-fs-publish " + version + "\n" },
        { "PublishBadSize", KESTROW_FS_PUBLISH, { "--name", "x", "--size", "0x10" }, 2, "--size" },
        { "PublishWithoutRuntime", KESTROW_FS_PUBLISH, { "--name", "x", "--frames", "1" }, 1, "XDG_RUNTIME_DIR is not set",
            Session::withoutRuntime },
        { "ReceiveVersion", KESTROW_FS_RECEIVE, { "--version" }, 0, "kestrow-fs-receive " + version + "\n" },
        { "ReceiveMalformedUuid", KESTROW_FS_RECEIVE, { "--uuid", "not-a-uuid", "--output", "x.png" }, 2, "'not-a-uuid'" },
        { "ReceiveUpperCaseUuid", KESTROW_FS_RECEIVE, { "--uuid", "0F8E5A4C-1D2B-4C3D-8E9F-A0B1C2D3E4F5", "--output", "x.png" },
            2, "--uuid" },
        { "ReceiveWithoutRuntime", KESTROW_FS_RECEIVE, { "--uuid", validUuid, "--output", "x.png" }, 1,
            "XDG_RUNTIME_DIR is not set", Session::withoutRuntime },
        { "ReceiveMissingServer", KESTROW_FS_RECEIVE, { "--uuid", validUuid, "--output", "x.png", "--timeout", "1" }, 1,
            "no frame server with UUID " + validUuid },
    };
#ifdef KESTROW_DEMO_PUBLISHER
    all.push_back({ "DemoPublisherVersion", KESTROW_DEMO_PUBLISHER, { "--version" }, 0, "kestrow-demo-publisher " + version + "\n" });
    all.push_back({ "DemoPublisherBadSeconds", KESTROW_DEMO_PUBLISHER, { "--seconds", "0" }, 2, "--seconds" });
    all.push_back({ "DemoViewerHelp", KESTROW_DEMO_VIEWER, { "--help" }, 0, "Usage: kestrow-demo-viewer" });
    all.push_back({ "DemoViewerVersion", KESTROW_DEMO_VIEWER, { "--version" }, 0, "kestrow-demo-viewer " + version + "\n" });
    all.push_back({ "DemoViewerWithoutSource", KESTROW_DEMO_VIEWER, {}, 2, "--source" });
#endif
    return all;
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLineTest, ::testing::ValuesIn(cases()),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow
