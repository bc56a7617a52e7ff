// Connection counting and the idle exit of the real service, and what a client sees of a session
// that has ended.

#include "platform/system/testing/NamedCase.hpp"
#include "tests/service/ServiceTest.hpp"

#include <csignal>
#include <sys/stat.h>

namespace kestrow::servicetest {
namespace {

using Clock = std::chrono::steady_clock;

// A request that only an accepted client gets answered.
void expectServed(ChildProcess& client)
{
    EXPECT_EQ(client.ask("hasClients none"), "hasClients 0");
}

TEST_F(ServiceTest, ARefusedClientStillPostponesTheIdleExit)
{
    auto launched = Clock::now();
    auto service = startListeningService();
    std::this_thread::sleep_for(3s);
    auto refused = startClient(KESTROW_UNSIGNED_CLIENT);
    EXPECT_EQ(refused->ask("sources"), "error");
    auto refusedAt = Clock::now();

    auto status = service->waitForExit(20s);
    EXPECT_TRUE(exitedWith(status, 0));
    // Counted and uncounted again: the exit comes five seconds after the refusal, not after launch.
    EXPECT_GE(Clock::now() - refusedAt, 4500ms);
    EXPECT_GE(Clock::now() - launched, 7500ms);
}

// A client in a sandbox of its own cannot see the service's process; it judges the program file
// that the service's hello brings. The service still judges the client by its process, and the
// code that process runs: a signed program made to load a library of the user's is refused.
struct SandboxedClientCase : kestrow::testing::NamedCase {
    const char* program;
    bool served;
    bool injected = false;
};

class SandboxedClientTest : public ServiceTest, public ::testing::WithParamInterface<SandboxedClientCase> {};

TEST_P(SandboxedClientTest, IsServedExactlyWhenItsOwnProgramPasses)
{
    requireClientRequirementChecks();
    if (IsSkipped() || HasFatalFailure())
        return;
    auto service = startListeningService();
    ASSERT_TRUE(service);
    std::vector<std::string> command { GetParam().program, "--sandboxed", serviceName };
    if (GetParam().injected)
        command = preloadingUsersLibrary(root(), std::move(command));
    auto client = ChildProcess::spawn(command);
    ASSERT_TRUE(client);
    auto first = client->readLine();
    if (first == "unavailable")
        GTEST_SKIP() << "user and pid namespaces cannot be made here";
    ASSERT_EQ(first, "ready");
    if (GetParam().served)
        expectServed(*client);
    else
        EXPECT_EQ(client->ask("hasClients none"), "error");
}

INSTANTIATE_TEST_SUITE_P(Clients, SandboxedClientTest,
    ::testing::Values(SandboxedClientCase { "Signed", KESTROW_TEST_CLIENT, true },
        SandboxedClientCase { "Unsigned", KESTROW_UNSIGNED_CLIENT, false },
        SandboxedClientCase { "SignedWithALibraryInjected", KESTROW_TEST_CLIENT, false, true }),
    kestrow::testing::caseName);

class IdleExitTest : public AcceptedClientTest { };

TEST_F(IdleExitTest, TheServiceExitsFiveSecondsAfterTheLastOfTwoClientsLeaves)
{
    expectServed(*client);
    auto second = startClient();
    expectServed(*second);
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(service->isRunning()) << "exited with clients connected";

    client.reset();
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(service->isRunning()) << "exited while a client stayed";

    second.reset();
    auto leftAt = Clock::now();
    auto status = service->waitForExit(20s);
    EXPECT_TRUE(exitedWith(status, 0));
    EXPECT_GE(Clock::now() - leftAt, 4500ms);
    EXPECT_LT(Clock::now() - leftAt, 9s);
}

TEST_F(IdleExitTest, AClientComingBackWithinFiveSecondsKeepsTheServiceRunning)
{
    expectServed(*client);
    client.reset();
    std::this_thread::sleep_for(3s);
    auto returning = startClient();
    expectServed(*returning);
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(service->isRunning());
    EXPECT_EQ(returning->ask("state"), "state valid");
}

// For tests that start the service their own way but need accepted clients.
class ClientRequirementTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        requireClientRequirementChecks();
    }
};

TEST_F(ClientRequirementTest, ASocketActivatedServiceServesOnThePassedListener)
{
    std::filesystem::create_directories(socketPath().parent_path());
    std::filesystem::permissions(socketPath().parent_path(), std::filesystem::perms::owner_all);
    // Like the user's service manager, it hands the service the session's variables (the anchors
    // of the requirement checks live under XDG_CONFIG_HOME).
    auto activator = ChildProcess::spawn({ "/usr/bin/systemd-socket-activate", "--listen", socketPath().string(),
        "--setenv=XDG_RUNTIME_DIR", "--setenv=XDG_CONFIG_HOME", "--setenv=XDG_DATA_HOME", "--setenv=HOME",
        std::string(KESTROW_TEST_BUNDLE) + "/Contents/Helpers/KestrowService" });
    ASSERT_TRUE(activator);
    ASSERT_TRUE(waitForSocket());
    struct stat before {};
    ASSERT_EQ(::stat(socketPath().c_str(), &before), 0);

    auto client = startClient();
    EXPECT_EQ(client->ask("sources"), "sources []");
    EXPECT_TRUE(openOutput(*client, "Activated"));
    struct stat after {};
    ASSERT_EQ(::stat(socketPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the service bound a socket of its own";
}

TEST_F(ClientRequirementTest, NoMemoryLeaksOverARunWithConnectsOpensClosesAndKills)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "valgrind does not run sanitized programs";
#else
    if (!std::filesystem::exists("/usr/bin/valgrind"))
        GTEST_SKIP() << "valgrind is not installed";
    auto service = ChildProcess::spawn({ "/usr/bin/valgrind", "--quiet", "--leak-check=full", "--errors-for-leak-kinds=definite",
        "--error-exitcode=99", std::string(KESTROW_TEST_BUNDLE) + "/Contents/Helpers/KestrowService" });
    ASSERT_TRUE(service);
    ASSERT_TRUE(eventually([&] { return isListening(socketPath()); }, 40s));

    auto first = startClient();
    auto second = startClient();
    auto kept = openOutput(*first, "Kept");
    auto closed = openOutput(*first, "Closed");
    ASSERT_TRUE(kept && closed);
    EXPECT_EQ(first->ask("close " + *closed), "sent");
    EXPECT_EQ(first->ask("draw " + *kept + " 1"), "drawn");
    EXPECT_EQ(first->ask("publish " + *kept), "publish 0");
    auto theirs = openOutput(*second, "Theirs");
    ASSERT_TRUE(theirs);
    auto list = words(second->ask("sources"));
    ASSERT_EQ(list.size(), 2u);
    // Subscribe to the first client's server through the second one.
    auto uuidAt = list[1].find("\"uuid\":\"");
    ASSERT_NE(uuidAt, std::string::npos);
    std::string uuid = list[1].substr(uuidAt + 8, 36);
    EXPECT_TRUE(eventually([&] { return second->ask("input " + uuid) != "input none"; }, 20s));
    first->kill(SIGKILL);
    EXPECT_TRUE(eventually([&] { return second->ask("input " + uuid) == "input none"; }, 20s));
    second->kill(SIGKILL);
    first.reset();
    second.reset();

    auto status = service->waitForExit(50s);
    ASSERT_TRUE(status) << "the service did not exit";
    EXPECT_TRUE(exitedWith(status, 0)) << service->errorOutput();
#endif
}

} // namespace
} // namespace kestrow::servicetest
