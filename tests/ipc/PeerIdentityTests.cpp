// Who a service's peer is: the process that connected, for the whole life of the connection. The
// hostile clients of the peer program try to have another process's program judged, or another
// process's words taken, as the connected one's.

#include "platform/system/System.hpp"
#include "platform/system/testing/ChildProcess.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "tests/ipc/IpcTestSupport.hpp"

#include <filesystem>
#include <sys/stat.h>

using namespace kestrow;
using namespace kestrow::ipctest;
using kestrow::testing::ChildProcess;

namespace {

class PeerIdentityTest : public IpcTest {
protected:
    void startService(ipc::PeerVerifier verifier)
    {
        m_verifier = std::move(verifier);
        m_delegate->requirement = "identifier \"org.kestrow.tests.ipc-peer\"";
        IpcTest::startService();
    }

    // The hostile client's one line of outcome.
    std::string run(const std::vector<std::string>& arguments)
    {
        m_client = ChildProcess::spawn(arguments, ChildProcess::ErrorOutput::inherited);
        if (!m_client)
            return "not started";
        return m_client->readLine(20s).value_or("no outcome");
    }

    void TearDown() override
    {
        m_client.reset();
        IpcTest::TearDown();
    }

    std::unique_ptr<ChildProcess> m_client;
};

// Passes a peer exactly when its program is the peer program: the one "signed" program here.
bool runsPeerProgram(const ipc::PeerProcess& peer, const std::string&, std::stop_token)
{
    struct stat expected {};
    auto actual = peer.executable.valid() ? system::fstat(peer.executable.get()) : std::unexpected(Error::withCode("fstat", EBADF));
    return ::stat(KESTROW_IPC_PEER, &expected) == 0 && actual && actual->st_ino == expected.st_ino && actual->st_dev == expected.st_dev;
}

struct ForgeryCase : kestrow::testing::NamedCase {
    const char* namedProcess;
    const char* outcome;
};

class ForgedCredentialsTest : public PeerIdentityTest, public ::testing::WithParamInterface<ForgeryCase> {};

} // namespace

TEST_F(PeerIdentityTest, AProcessThatRunsASignedProgramWhileItsChildSpeaksIsNotHeard)
{
    startService(&runsPeerProgram);
    EXPECT_EQ(run({ KESTROW_IPC_PEER, "exec-after-first-byte", serviceName }), "refused");
    ASSERT_TRUE(m_delegate->recorder.waitForCount("service invalidated", 1));
    EXPECT_EQ(m_delegate->service(0)->invocations(), 0u);
}

TEST_F(PeerIdentityTest, AServiceThatRunsASignedProgramWhileItsChildSpeaksIsNotHeard)
{
    m_client = ChildProcess::spawn({ KESTROW_IPC_PEER, "serve-exec-after-first-byte", serviceName }, ChildProcess::ErrorOutput::inherited);
    ASSERT_TRUE(m_client);
    ASSERT_TRUE(m_client->readLine(10s).value_or("").starts_with("ready "));
    auto connection = connect();
    connection->setCodeSigningRequirement("identifier \"org.kestrow.tests.ipc-peer\"");
    connection->setPeerVerifier(&runsPeerProgram);
    connection->resume();
    proxyOf(connection)->send(echo, ipc::pack(std::string("x")), [this](ipc::Values) { recorder.add("reply"); });
    ASSERT_TRUE(recorder.waitForCount("invalidated", 1));
    EXPECT_EQ(recorder.count("reply"), 0u);
}

// A client that passed its check and was served, then sends a second request: itself, or through
// the program it executed, which inherited its socket and is never checked. The pid, the user and
// even the program file may be the same; the process runs other code all the same (whatever the
// executed program was started with, or the system's shell, whose code would pass any check of
// the code a process maps).
struct SuccessorCase : kestrow::testing::NamedCase {
    const char* successor;
    const char* outcome;
    size_t delivered;
};

class ExecutedSuccessorTest : public PeerIdentityTest, public ::testing::WithParamInterface<SuccessorCase> {};

TEST_P(ExecutedSuccessorTest, IsNotHeardAfterTheCheckedProgramHasBeenServed)
{
    startService(&runsPeerProgram);
    ASSERT_EQ(run({ KESTROW_IPC_PEER, "exec-after-reply", serviceName, GetParam().successor }), "served");
    EXPECT_EQ(m_client->readLine(20s).value_or("no outcome"), GetParam().outcome);
    EXPECT_EQ(m_delegate->service(0)->invocations(), GetParam().delivered);
    if (std::string(GetParam().outcome) == "refused") {
        EXPECT_TRUE(m_delegate->recorder.waitForCount("service invalidated", 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecutedSuccessorTest,
    ::testing::Values(SuccessorCase { "NoneTheServedProgramAsksAgain", "itself", "delivered", 2 },
        SuccessorCase { "TheSameProgramExecutedAgain", "again", "refused", 1 },
        SuccessorCase { "TheSystemsShell", "shell", "refused", 1 }),
    kestrow::testing::caseName);

TEST_P(ForgedCredentialsTest, OnlyTheConnectedProcessSpeaks)
{
    startService([](const ipc::PeerProcess&, const std::string&, std::stop_token) { return true; });
    auto outcome = run({ KESTROW_IPC_PEER, "forge-credentials", serviceName, GetParam().namedProcess });
    if (outcome == "unavailable")
        GTEST_SKIP() << "user and pid namespaces cannot be made here";
    EXPECT_EQ(outcome, GetParam().outcome);
    EXPECT_EQ(m_delegate->service(0)->invocations(), std::string(GetParam().outcome) == "delivered" ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForgedCredentialsTest,
    ::testing::Values(ForgeryCase { "ItsOwnPid", "own", "delivered" }, ForgeryCase { "AnotherProcessOfItsNamespace", "other", "refused" }),
    kestrow::testing::caseName);

// A client in a sandbox of its own (a user and pid namespace of its own) cannot see the service's
// process: the kernel gives it the service's pid as 0. It judges the program file that the
// service's hello brings instead, and nothing else will do. Which process sent that file rests on
// the socket (the sandbox's maker bound it in from outside), so any same-user process behind that
// socket that sends a file that passes is taken for the service: the control case below.
namespace {

struct SandboxCase : kestrow::testing::NamedCase {
    const char* fakeSends;  // what a fake service's hello brings; nullptr: the real service of the test
    const char* clientTakes; // the one program file the client's requirement passes
    const char* outcome;
};

class SandboxedClientTest : public PeerIdentityTest, public ::testing::WithParamInterface<SandboxCase> {
protected:
    kestrow::testing::TemporaryDirectory m_files;
};

std::string resolved(const std::string& text, const std::string& self, const std::string& copy)
{
    if (text == "SELF")
        return self;
    if (text == "COPY")
        return copy;
    if (text == "writable:COPY")
        return "writable:" + copy;
    return text;
}

} // namespace

TEST_P(SandboxedClientTest, JudgesTheServiceByTheProgramFileItsHelloBrings)
{
    const auto& param = GetParam();
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string copy = m_files.path() / "program";
    std::filesystem::copy_file(KESTROW_IPC_PEER, copy);
    std::unique_ptr<ChildProcess> fake;
    if (param.fakeSends) {
        fake = ChildProcess::spawn({ KESTROW_IPC_PEER, "serve-sending", serviceName, resolved(param.fakeSends, self, copy) },
            ChildProcess::ErrorOutput::inherited);
        ASSERT_TRUE(fake);
        ASSERT_TRUE(fake->readLine(10s).value_or("").starts_with("ready "));
    } else {
        // The service checks the sandboxed client by its process, which it can see.
        startService(&runsPeerProgram);
    }
    auto outcome = run({ KESTROW_IPC_PEER, "sandboxed-client", serviceName, resolved(param.clientTakes, self, copy) });
    if (outcome == "unavailable")
        GTEST_SKIP() << "user and pid namespaces cannot be made here";
    EXPECT_EQ(outcome, param.outcome);
    if (!param.fakeSends) {
        EXPECT_EQ(m_delegate->service(0)->invocations(), std::string(param.outcome) == "delivered" ? 1u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SandboxedClientTest,
    ::testing::Values(SandboxCase { "TheServiceWhoseProgramPasses", nullptr, "SELF", "delivered" },
        SandboxCase { "TheServiceWhoseProgramFails", nullptr, KESTROW_IPC_PEER, "refused" },
        SandboxCase { "AFakeThatSendsNoFile", "none", KESTROW_IPC_PEER, "refused" },
        SandboxCase { "AFakeThatSendsADirectory", "/", "/", "refused" },
        SandboxCase { "AFakeThatSendsAWritableFile", "writable:COPY", "COPY", "refused" },
        SandboxCase { "AFakeThatSendsAReadOnlyFileThatPasses", "COPY", "COPY", "delivered" }),
    kestrow::testing::caseName);
