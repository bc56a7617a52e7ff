// The real service against connections that never pass their check: they cost it a bounded number
// of descriptors and little time, they end when their time is up, and they keep it from neither its
// clients nor its idle exit.

#include "platform/codesign/testing/TestAuthority.hpp"
#include "platform/codesign/testing/UnhashedSignature.hpp"
#include "platform/ipc/Limits.hpp"
#include "platform/system/System.hpp"
#include "tests/service/ServiceTest.hpp"

#include <cstring>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace kestrow::servicetest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto idleExitDelay = 5s;

// Connections that say nothing, made as fast as the service's backlog takes them.
std::vector<OwnedFd> silentConnections(const std::filesystem::path& socket, size_t count)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    std::vector<OwnedFd> connections;
    for (size_t i = 0; i < count; ++i) {
        auto made = system::socket(AF_UNIX, SOCK_STREAM, 0);
        if (!made || ::connect(made->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
            break;
        connections.push_back(std::move(*made));
    }
    return connections;
}

size_t openDescriptorsOf(pid_t pid)
{
    std::error_code error;
    auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? 0 : static_cast<size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// User and system CPU time the process has used so far.
std::chrono::milliseconds cpuTimeOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stol(field);
        if (i == 15)
            system = std::stol(field);
    }
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

class HugeProgramTest : public AcceptedClientTest { };

// A sandboxed app can bundle a program of many gigabytes (a sparse file costs no disk) signed by a
// root nobody trusts. Its check reads a few kilobytes of signature and ends there: it neither
// keeps a signed client waiting nor costs the service the reading of its code.
TEST_F(HugeProgramTest, StrangersRunningProgramsOfGigabytesAreRefusedCheaplyAndKeepNobodyWaiting)
{
    constexpr size_t strangers = 4;
    constexpr off_t programSize = off_t(8) << 30;
    codesign::testing::TestAuthority strangersRoot("Stranger Root");
    auto strangersIdentity = strangersRoot.issueTeamLeaf(KESTROW_TEAM_ID);
    std::vector<std::string> programs;
    for (size_t i = 0; i < strangers; ++i) {
        auto program = root() / ("huge-stranger-" + std::to_string(i));
        std::filesystem::copy_file(KESTROW_UNSIGNED_CLIENT, program);
        ASSERT_EQ(::truncate(program.c_str(), programSize), 0);
        auto signedOk = codesign::testing::signWithoutHashing(program, strangersIdentity, "org.example.stranger", codesign::Entitlements());
        ASSERT_TRUE(signedOk.has_value()) << signedOk.error().message();
        programs.push_back(program.string());
    }

    auto cpuBefore = cpuTimeOf(service->pid());
    std::vector<std::unique_ptr<ChildProcess>> crowd;
    for (const auto& program : programs)
        crowd.push_back(startClient(program.c_str()));
    auto signedClient = startClient();
    EXPECT_EQ(signedClient->ask("hasClients none"), "hasClients 0");
    for (auto& stranger : crowd)
        EXPECT_EQ(stranger->ask("sources"), "error");
    // Reading one of those programs through would take seconds of CPU.
    EXPECT_LT(cpuTimeOf(service->pid()) - cpuBefore, 2s);
}

TEST_F(ServiceTest, TakesAllTheDescriptorsItsHardLimitAllows)
{
    rlimit ours {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    if (ours.rlim_max <= 1024)
        GTEST_SKIP() << "the hard limit of descriptors is no more than the usual soft one";
    // Started with the usual soft limit, as a session's service manager starts it.
    rlimit usual { 1024, ours.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    auto service = startListeningService();
    ::setrlimit(RLIMIT_NOFILE, &ours);
    rlimit theirs {};
    ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, nullptr, &theirs), 0);
    EXPECT_EQ(theirs.rlim_cur, ours.rlim_max);
}

TEST_F(ServiceTest, ASilentConnectionDoesNotKeepTheServiceFromItsIdleExit)
{
    auto service = startListeningService();
    auto silent = silentConnections(socketPath(), 1);
    ASSERT_EQ(silent.size(), 1u);
    auto connected = Clock::now();
    auto status = service->waitForExit(ipc::handshakeTimeout + idleExitDelay + 20s);
    EXPECT_TRUE(exitedWith(status, 0));
    EXPECT_GE(Clock::now() - connected, idleExitDelay);
}

class SilentCrowdTest : public AcceptedClientTest { };

TEST_F(SilentCrowdTest, ThousandsOfSilentConnectionsCostBoundedDescriptorsAndLeaveClientsServed)
{
    EXPECT_EQ(client->ask("hasClients none"), "hasClients 0");
    // Held to the usual 1,024 descriptors, which the crowd alone would exhaust.
    rlimit usual { 1024, 1024 };
    ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &usual, nullptr), 0);
    auto crowd = silentConnections(socketPath(), 1100);
    ASSERT_EQ(crowd.size(), 1100u);

    auto newcomer = startClient();
    EXPECT_EQ(newcomer->ask("hasClients none"), "hasClients 0") << "a signed client was not served";
    EXPECT_EQ(client->ask("hasClients none"), "hasClients 0") << "an established client was dropped";
    EXPECT_LT(openDescriptorsOf(service->pid()), 4 * ipc::maxPendingHandshakesPerUser + 64);
}

} // namespace
} // namespace kestrow::servicetest
