// Who a service's peer is: the process that connected, for the whole life of the connection. The
// hostile clients of the peer program try to have another process's program judged, or another
// process's words taken, as the connected one's.

#include "platform/system/System.hpp"
#include "platform/system/testing/ChildProcess.hpp"
#include "tests/ipc/IpcTestSupport.hpp"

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
bool runsPeerProgram(const ipc::PeerProcess& peer, const std::string&)
{
    struct stat expected {};
    auto actual = peer.executable.valid() ? system::fstat(peer.executable.get()) : std::unexpected(Error::withCode("fstat", EBADF));
    return ::stat(KESTROW_IPC_PEER, &expected) == 0 && actual && actual->st_ino == expected.st_ino && actual->st_dev == expected.st_dev;
}

struct ForgeryCase {
    const char* name;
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

TEST_P(ForgedCredentialsTest, OnlyTheConnectedProcessSpeaks)
{
    startService([](const ipc::PeerProcess&, const std::string&) { return true; });
    auto outcome = run({ KESTROW_IPC_PEER, "forge-credentials", serviceName, GetParam().namedProcess });
    if (outcome == "unavailable")
        GTEST_SKIP() << "user and pid namespaces cannot be made here";
    EXPECT_EQ(outcome, GetParam().outcome);
    EXPECT_EQ(m_delegate->service(0)->invocations(), std::string(GetParam().outcome) == "delivered" ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForgedCredentialsTest,
    ::testing::Values(ForgeryCase { "ItsOwnPid", "own", "delivered" }, ForgeryCase { "AnotherProcessOfItsNamespace", "other", "refused" }),
    [](const auto& info) { return std::string(info.param.name); });
