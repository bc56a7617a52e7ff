/*
 * Tests the marker file that tells whether a service is running: where it lies, how it is created,
 * and what a lock on it means to other processes. The state has three answers, so the tests
 * compare with true, false or an empty optional. Because a process cannot see its own record lock,
 * the cases about a held marker start a helper child and exchange lines with it over a socket.
 * Each fixture test works in a temporary directory, with environment variables replaced for its
 * duration only.
 */
#include "kit/BridgeServiceStatus.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the environment of the test.
extern char** environ;

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

// kestrow_marker_helper running in a child process, talking over a socket that is its standard input
// and output. Closing our end lets a holding child exit.
class MarkerHelper {
public:
    // One end of the socket pair becomes the child's standard input and output, the other stays
    // here. The local pair goes away when the constructor returns, so this process keeps only its
    // own end and readLine sees end of file once the child is gone.
    MarkerHelper(const char* command, const fs::path& path)
    {
        auto pair = system::socketpair(AF_UNIX, SOCK_STREAM, 0);
        if (!pair)
            throw std::runtime_error(pair.error().message());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pair->second.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pair->second.get(), STDOUT_FILENO);
        std::string program = KESTROW_MARKER_HELPER;
        std::string pathText = path.string();
        char* argv[] = { program.data(), const_cast<char*>(command), pathText.data(), nullptr };
        // posix_spawn returns the error number itself instead of setting errno. It takes the
        // program as a path and does not search PATH.
        int error = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            throw std::runtime_error("posix_spawn failed");
        m_socket = std::move(pair->first);
    }

    ~MarkerHelper()
    {
        // The guard matters beyond skipping a finished child: kill with a pid of -1 would signal
        // every process this user may signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    std::string readLine()
    {
        std::string line;
        char c;
        // Reading single bytes leaves everything after the newline in the socket for the next
        // call. End of file or an error also ends the line, so a child that dies silently yields
        // an empty string and the caller's comparison fails.
        while (::read(m_socket.get(), &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    // Ends the child and returns its exit status.
    int finish()
    {
        // This has to come before waitpid: a holding child exits only when its input ends, so
        // waiting first would never return.
        m_socket.reset();
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // The pid has been reaped and the system may reuse it, so the destructor must not signal
        // it.
        m_pid = -1;
        // A child ended by a signal has no exit status and gives -1, which no test takes for
        // success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    OwnedFd m_socket;
};

// Uses lstat, so a symlink is described itself and not its target. If the call fails, the result
// stays all zero.
struct stat statusOf(const fs::path& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// The mask drops the file type bits: a regular file with mode 0100600 gives 0600.
mode_t permissions(const fs::path& path)
{
    return statusOf(path).st_mode & 07777;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
public:
    // A null value unsets the variable, which differs from setting it to "". The name pointer is
    // kept, not copied, so it must outlive the object.
    ScopedEnvironment(const char* name, const char* value) : m_name(name)
    {
        // The old text is copied before the change, since setenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv(name))
            m_old = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnvironment() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

} // namespace

class BridgeServiceStatusTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    // Must be declared before marker, whose initializer reads it.
    kestrow::testing::TemporaryDirectory directory;
    fs::path marker = directory.path() / "a.b.service.running";
};

TEST_F(BridgeServiceStatusTest, TheMarkerLiesDirectlyInAPrivateGroupContainerUnderTheDataHome)
{
    ScopedEnvironment data("XDG_DATA_HOME", (directory.path() / "data").c_str());

    auto url = BridgeServiceStatus::fileURL("T1.grp", "a.b.service");
    ASSERT_TRUE(url);
    auto container = directory.path() / "data" / "group-containers" / "T1.grp";
    EXPECT_EQ(*url, container / "a.b.service.running");
    EXPECT_TRUE(fs::is_directory(container));
    EXPECT_EQ(permissions(container), 0700u);
    // Asking for the path creates the container folder but not the marker itself.
    EXPECT_FALSE(fs::exists(*url));
}

TEST_F(BridgeServiceStatusTest, TheDataHomeFallsBackToHomeWhenUnsetOrRelative)
{
    ScopedEnvironment home("HOME", directory.path().c_str());
    // Unset, empty and relative values all have to lead to the same default below HOME.
    for (const char* data : { static_cast<const char*>(nullptr), "", "relative/data" }) {
        ScopedEnvironment dataHome("XDG_DATA_HOME", data);
        EXPECT_EQ(BridgeServiceStatus::fileURL("G", "s"),
            directory.path() / ".local" / "share" / "group-containers" / "G" / "s.running");
    }
    // Nested overrides of HOME unwind in reverse order: first back to the temporary directory,
    // then to the value from before the test.
    ScopedEnvironment relativeHome("HOME", "relative");
    ScopedEnvironment noData("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(BridgeServiceStatus::fileURL("G", "s"), std::nullopt);
}

class BridgeServiceStatusNameTest : public BridgeServiceStatusTest,
                                    public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

// A group or identifier that would step out of the container, or into a folder below it, names no marker.
TEST_P(BridgeServiceStatusNameTest, ANameThatIsNotOneFolderOrFileGivesNoMarker)
{
    ScopedEnvironment data("XDG_DATA_HOME", (directory.path() / "data").c_str());
    EXPECT_EQ(BridgeServiceStatus::fileURL(GetParam().first, GetParam().second), std::nullopt);
    // These are the places that the groups ".." and "../.." would reach: group-containers/.. is
    // the data folder, and one step further is the temporary directory.
    EXPECT_FALSE(fs::exists(directory.path() / "data" / "a.b.running"));
    EXPECT_FALSE(fs::exists(directory.path() / "a.b.running"));
}

// The explicit length 3 keeps the NUL inside the name. Built from the bare literal, the string
// would end at "G", which is a valid group.
INSTANTIATE_TEST_SUITE_P(Names, BridgeServiceStatusNameTest,
    ::testing::Values(std::pair<std::string, std::string> { "", "a.b" }, std::pair<std::string, std::string> { ".", "a.b" },
        std::pair<std::string, std::string> { "..", "a.b" }, std::pair<std::string, std::string> { "../..", "a.b" },
        std::pair<std::string, std::string> { "G/sub", "a.b" },
        std::pair<std::string, std::string> { std::string("G\0x", 3), "a.b" },
        std::pair<std::string, std::string> { "G", "../a.b" }));

TEST_F(BridgeServiceStatusTest, NoMarkerReadsNotRunningAndCreatesNothing)
{
    // Compared with false on purpose: EXPECT_FALSE would also accept an empty optional, which
    // means undetermined.
    EXPECT_EQ(BridgeServiceStatus::isRunning(marker), false);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(BridgeServiceStatusTest, AMarkerIsCreatedPrivateAndReusedUnchanged)
{
    {
        auto held = BridgeServiceStatus::markRunning(marker);
        ASSERT_TRUE(held);
        EXPECT_EQ(permissions(marker), 0600u);
        EXPECT_EQ(fs::file_size(marker), 0u);
    }
    // A marker left behind by an earlier run, as after a crash, is not running.
    EXPECT_EQ(BridgeServiceStatus::isRunning(marker), false);

    // The temporary stream closes at the end of the statement, so the four bytes are in the file
    // before it is marked again.
    std::ofstream(marker) << "left";
    fs::permissions(marker, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto inode = statusOf(marker).st_ino;
    auto held = BridgeServiceStatus::markRunning(marker);
    ASSERT_TRUE(held);
    EXPECT_EQ(fs::file_size(marker), 4u);
    EXPECT_EQ(permissions(marker), 0640u);
    // The same inode shows that the existing file was opened, not replaced by a new one. Size 4
    // and mode 0640 show that it was neither truncated nor given 0600 again.
    EXPECT_EQ(statusOf(marker).st_ino, inode);
}

// Record locks belong to the process: the holder's own process cannot see its lock.
TEST_F(BridgeServiceStatusTest, TheHoldingProcessItselfReadsNotRunningAndMayMarkAgain)
{
    auto first = BridgeServiceStatus::markRunning(marker);
    ASSERT_TRUE(first);
    EXPECT_TRUE(BridgeServiceStatus::markRunning(marker));
    EXPECT_EQ(BridgeServiceStatus::isRunning(marker), false);
}

TEST_F(BridgeServiceStatusTest, AMarkerHeldByAnotherProcessReadsRunningUntilThatProcessEnds)
{
    MarkerHelper service("hold", marker);
    // Waiting for this line ensures that the child already has the lock when the checks below run.
    ASSERT_EQ(service.readLine(), "held");

    EXPECT_EQ(BridgeServiceStatus::isRunning(marker), true);
    // A second service gets no marker and keeps no descriptor (the fixture checks).
    EXPECT_FALSE(BridgeServiceStatus::markRunning(marker));
    MarkerHelper second("hold", marker);
    EXPECT_EQ(second.readLine(), "none");
    EXPECT_EQ(second.finish(), 0);

    EXPECT_EQ(service.finish(), 0);
    // The lock ended with its process, yet the file stays. Its existence alone therefore never
    // means running.
    EXPECT_EQ(BridgeServiceStatus::isRunning(marker), false);
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(BridgeServiceStatusTest, AMarkerHeldHereReadsRunningFromAnotherProcess)
{
    auto held = BridgeServiceStatus::markRunning(marker);
    ASSERT_TRUE(held);
    MarkerHelper app("check", marker);
    EXPECT_EQ(app.readLine(), "true");
    EXPECT_EQ(app.finish(), 0);
}

TEST_F(BridgeServiceStatusTest, AMarkerThatCannotBeOpenedReadsUndetermined)
{
    // The flush call also keeps this an expression: std::ofstream(marker); alone would declare a
    // new variable named marker.
    std::ofstream(marker).flush();
    fs::permissions(marker, fs::perms::none);
    // The helper gives up its capabilities, so the permissions bind even when the tests run as root.
    MarkerHelper app("check", marker);
    EXPECT_EQ(app.readLine(), "undetermined");
    EXPECT_EQ(app.finish(), 0);

    // Here the marker is a regular file used as a folder. That error differs from a missing file,
    // which reads as not running.
    auto notAFolder = marker / "x.running";
    EXPECT_EQ(BridgeServiceStatus::isRunning(notAFolder), std::nullopt);
}

// The container is writable by sandboxed clients, which may plant anything at the marker's name.
TEST_F(BridgeServiceStatusTest, ASymlinkPlantedAtTheMarkerIsNotFollowed)
{
    auto elsewhere = directory.path() / "elsewhere";
    fs::create_directory(elsewhere);
    auto target = elsewhere / "victim";
    // The link dangles at first, so a creating open that followed it would make the target appear.
    // Below, the target exists, so a following open would simply succeed. Both have to be refused.
    fs::create_symlink(target, marker);

    EXPECT_FALSE(BridgeServiceStatus::markRunning(marker));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(BridgeServiceStatus::isRunning(marker), std::nullopt);

    std::ofstream(target).flush();
    EXPECT_FALSE(BridgeServiceStatus::markRunning(marker));
    EXPECT_EQ(BridgeServiceStatus::isRunning(marker), std::nullopt);
}

TEST_F(BridgeServiceStatusTest, AFifoPlantedAtTheMarkerReadsUndeterminedWithoutBlocking)
{
    // A plain open of a FIFO waits for the other end, and nobody opens it here, so a blocking open
    // would hang the test.
    ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
    EXPECT_EQ(BridgeServiceStatus::isRunning(marker), std::nullopt);
    EXPECT_FALSE(BridgeServiceStatus::markRunning(marker));
}
