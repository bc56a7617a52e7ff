/*
 * Runs system::spawn with real shells and checks what the program inherits, what comes back for
 * it, and with which error an impossible one is refused. The fixture holds an inheritable
 * descriptor open during each test and looks for leaked ones afterwards. The detached and refused
 * tests also wait for any child at all, so the test process must have no other children while they
 * run.
 */
#include "platform/system/OwnedFd.hpp"
#include "platform/system/Spawn.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrow;
using kestrow::system::Program;
using kestrow::system::SpawnMode;
using kestrow::testing::TemporaryDirectory;
using namespace std::string_literals;

namespace kestrow::system {

// Stands in SpawnMode's own namespace because GoogleTest finds a PrintTo by argument-dependent
// lookup.
void PrintTo(SpawnMode mode, std::ostream* os)
{
    *os << (mode == SpawnMode::detached ? "detached" : "waited");
}

} // namespace kestrow::system

namespace {

// A descriptor that is not close-on-exec, as one inherited from a service manager would be: no
// spawned program may see it.
constexpr int inheritableFd = 57;

class SpawnTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    void SetUp() override
    {
        // The snapshot of open descriptors comes before inheritableFd is opened, so TearDown must
        // close that one before the base class compares, or it would count as leaked.
        FdLeakCheckedTest::SetUp();
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(null, 0);
        // dup2 leaves close-on-exec off on the copy even though the original has it, which is what
        // makes this descriptor inheritable.
        ASSERT_EQ(::dup2(null, inheritableFd), inheritableFd);
        ::close(null);
    }
    void TearDown() override
    {
        ::close(inheritableFd);
        FdLeakCheckedTest::TearDown();
    }
};

// A directory and a bare name; with an empty directory the name is looked up on PATH instead.
const Program shell { "/bin", "sh" };

// Lines the script wrote to path, once it has finished writing them (it renames the file into place).
std::vector<std::string> linesOnceWritten(const std::filesystem::path& path)
{
    // A timeout is recorded as a failure but does not end the test: the list then comes back
    // empty, and the caller's check of its size stops there.
    EXPECT_TRUE(kestrow::testing::eventually([&] { return std::filesystem::exists(path); }));
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(SpawnTest, ADetachedProgramRunsInASessionOfItsOwnWithNothingOfOursAndLeavesNoChild)
{
    TemporaryDirectory dir;
    auto report = dir.path() / "report";
    // Its pid; parent and session (fields 4 and 6 of its stat line: its name "sh" has no space);
    // where its standard input leads; whether it holds our inheritable descriptor.
    auto script = "{ echo $$; cut -d' ' -f4,6 /proc/$$/stat; readlink /proc/$$/fd/0; "
                  "test -e /proc/$$/fd/"s
        + std::to_string(inheritableFd) + " && echo leaked || echo clean; } > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"";
    // The second "sh" becomes $0 and the report's path $1, so the path needs no quoting inside the
    // script.
    auto started = system::spawn(shell, { "-c", script, "sh", report.string() }, SpawnMode::detached);
    ASSERT_TRUE(started) << started.error().message();
    // The result wraps an optional wait status, which stays empty for a detached program: success
    // says that it started, not how it ended.
    EXPECT_FALSE(*started);

    // Nothing of ours is left to reap: the program is not our child, the intermediate is reaped.
    errno = 0;
    // A child still running would give 0 and an unreaped one its pid; -1 with ECHILD means there
    // is no child at all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    auto lines = linesOnceWritten(report);
    ASSERT_EQ(lines.size(), 4u);
    std::istringstream parentAndSession(lines[1]);
    pid_t parent = 0;
    pid_t session = 0;
    parentAndSession >> parent >> session;
    // Whichever process adopts the orphan depends on the machine (init or a subreaper), so the
    // test can only say that it is not this one.
    EXPECT_NE(parent, ::getpid());
    // A session's id is the pid of its leader, so equality shows that the program leads a session
    // of its own.
    EXPECT_EQ(std::to_string(session), lines[0]);
    EXPECT_EQ(lines[2], "/dev/null");
    EXPECT_EQ(lines[3], "clean");
}

TEST_F(SpawnTest, AWaitedProgramsWaitStatusComesBack)
{
    struct Case {
        Program program;
        std::string script;
        int exitCode; // -1: killed by SIGKILL
    };
    // The exit status is the verdict: 0 when standard input is /dev/null and the inheritable
    // descriptor is absent, 1 otherwise.
    auto holdsNothingOfOurs = "test \"$(readlink /proc/$$/fd/0)\" = /dev/null && test ! -e /proc/$$/fd/"s
        + std::to_string(inheritableFd);
    const Case cases[] = {
        { shell, "exit 7", 7 },
        { shell, holdsNothingOfOurs, 0 },
        { { {}, "sh" }, "exit 3", 3 }, // looked up on PATH
        { shell, "kill -9 $$", -1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto ended = system::spawn(c.program, { "-c", c.script }, SpawnMode::waitForExit);
        ASSERT_TRUE(ended) << ended.error().message();
        ASSERT_TRUE(*ended);
        // This is the raw wait status, not an exit code: "exit 7" arrives as 7 * 256 = 1792 and a
        // SIGKILL as 9, hence the W macros below.
        int status = **ended;
        if (c.exitCode < 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        }
    }
}

// A program that spawn must refuse with the given errno. The EINVAL rows are malformed in their
// text alone; the ENOENT and EACCES rows are well formed and fail on what the file system holds.
struct RefusedCase {
    const char* what;
    Program program;
    // Rows with a NUL inside, here or in the program, need the s suffix: a plain literal would end
    // at the NUL and leave a valid text to test.
    std::vector<std::string> arguments;
    int error;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.what;
}

// Built on SpawnTest so that a refused start is checked for leaked descriptors too.
class ProgramThatCannotRunTest : public SpawnTest,
                                 public ::testing::WithParamInterface<std::tuple<RefusedCase, SpawnMode>> {};

// Every case would otherwise run a shell somewhere, or fail only once forked.
const RefusedCase refusedCases[] = {
    { "an empty name", { "/bin", "" }, {}, EINVAL },
    { "the directory itself", { "/bin", "." }, {}, EINVAL },
    { "the parent directory", { "/bin/sh-dir", ".." }, {}, EINVAL },
    { "a name leading out of its directory", { "/nonexistent", "../bin/sh" }, {}, EINVAL },
    { "a name with a folder", { "/", "bin/sh" }, {}, EINVAL },
    { "an absolute name", { "/nonexistent", "/bin/sh" }, {}, EINVAL },
    { "a name cut short by a NUL", { "/bin", "sh\0-not-this"s }, {}, EINVAL },
    { "a relative directory", { "bin", "sh" }, {}, EINVAL },
    { "a directory cut short by a NUL", { "/bin\0/nonexistent"s, "sh" }, {}, EINVAL },
    { "an argument cut short by a NUL", shell, { "-c", "exit 0\0; rm -rf /nonexistent"s }, EINVAL },
    { "a missing program", { "/nonexistent", "sh" }, {}, ENOENT },
    { "a missing program on PATH", { {}, "kestrow-no-such-program" }, {}, ENOENT },
    { "a directory", { "/", "tmp" }, {}, EACCES },
    { "a file that is not executable", { "/proc", "version" }, {}, EACCES },
};

TEST_P(ProgramThatCannotRunTest, FailsWithItsReason)
{
    auto [c, mode] = GetParam();
    auto started = system::spawn(c.program, c.arguments, mode);
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().code, c.error) << c.what << ": " << started.error().message();
    errno = 0;
    // This holds in both modes, so a process forked for the attempt has to be reaped before spawn
    // returns its error.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Refused, ProgramThatCannotRunTest,
    ::testing::Combine(::testing::ValuesIn(refusedCases), ::testing::Values(SpawnMode::waitForExit, SpawnMode::detached)),
    [](const auto& info) {
        std::string name = std::get<0>(info.param).what;
        // Test names take no spaces: "a name with a folder" becomes "anamewithafolderDetached".
        // Two descriptions must differ in their letters or digits, since GoogleTest refuses
        // duplicate names.
        std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
        return name + (std::get<1>(info.param) == SpawnMode::detached ? "Detached" : "Waited");
    });

} // namespace
