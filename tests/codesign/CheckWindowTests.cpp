// What the peer check does not see: the windows that docs/threat-model.md lists, each shown with
// the real check (codeSignatureVerifier, the one every connection runs) on live processes, next to
// the case that the check does catch. These tests pass while a window is open: one that fails says
// the window has closed or moved, and the threat model is to be corrected with the code.

#include "platform/ipc/PeerIdentity.hpp"
#include "platform/ipc/PeerRequirement.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "platform/system/testing/Tracing.hpp"
#include "tests/codesign/ConnectionRequirementTest.hpp"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <unistd.h>

namespace kestrow::codesigntest {
namespace {

namespace fs = std::filesystem;
using kestrow::testing::ChildProcess;
using kestrow::testing::otherUser;
using kestrow::testing::Tracing;
using namespace ipctest;

using CheckWindowTest = ConnectionRequirementTest;

// The check that a connection runs on its peer, run here on a process this test started.
bool passesTheCheck(const ChildProcess& process, const std::string& requirement)
{
    ipc::PeerProcess peer;
    peer.pid = process.pid();
    auto pidfd = system::dup(process.pidfd());
    if (!pidfd)
        return false;
    peer.pidfd = std::move(*pidfd);
    return ipc::openPeerExecutable(peer) && ipc::codeSignatureVerifier(ipc::serviceDebugComponent)(peer, requirement, {});
}

// A thread of the process other than its main one, once there is one.
pid_t otherThreadOf(pid_t pid)
{
    pid_t found = 0;
    kestrow::testing::eventually([&] {
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            pid_t thread = std::stoi(entry.path().filename());
            if (thread != pid)
                found = thread;
        }
        return found != 0;
    });
    EXPECT_NE(found, 0) << "the peer's second thread never appeared";
    return found;
}

} // namespace

// Code that comes after the check, or where the check does not look. The peer, signed as a client,
// connects to the service here and sends an echo, and another once the change is made; the answer
// to its last echo is what the case expects. Nothing re-examines a peer that has passed: its
// program watch notices an exec, and nothing else.
namespace {

enum class Change {
    loadsAnUnsignedLibrary,
    isTraced,          // its main thread, whose status the check reads
    hasAnotherThreadTraced,
};

enum class When {
    beforeItsCheck,
    afterItsCheck,
};

struct LateCodeCase : kestrow::testing::NamedCase {
    Change change;
    When when;
    const char* lastEcho;
};

class LateCodeTest : public CheckWindowTest, public ::testing::WithParamInterface<LateCodeCase> {};

} // namespace

TEST_P(LateCodeTest, IsSeenOnlyWhereAndWhenTheCheckLooks)
{
    m_delegate->requirement = m_requirements.client;
    startService();
    auto library = usersCopy(KESTROW_UNSIGNED_LIBRARY);
    auto peer = ChildProcess::spawn({ KESTROW_STEPWISE_PEER, "steps", serviceName }, ChildProcess::ErrorOutput::inherited);
    ASSERT_TRUE(peer);
    std::unique_ptr<Tracing> tracing; // let go of before the peer is killed
    // False only where this process may not trace its child (a ptrace policy of the system's).
    auto change = [&] {
        switch (GetParam().change) {
        case Change::loadsAnUnsignedLibrary:
            EXPECT_EQ(peer->ask("load " + library.string()), "loaded");
            return true;
        case Change::isTraced:
            tracing = Tracing::attach(peer->pid());
            return tracing != nullptr;
        case Change::hasAnotherThreadTraced:
            tracing = Tracing::attach(otherThreadOf(peer->pid()));
            return tracing != nullptr;
        }
        return false;
    };
    if (GetParam().when == When::beforeItsCheck) {
        if (!change())
            GTEST_SKIP() << "this process may not trace its child here";
        EXPECT_EQ(peer->ask("connect"), GetParam().lastEcho);
        return;
    }
    ASSERT_EQ(peer->ask("connect"), "reply");
    if (!change())
        GTEST_SKIP() << "this process may not trace its child here";
    EXPECT_EQ(peer->ask("echo"), GetParam().lastEcho);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateCodeTest,
    ::testing::Values(LateCodeCase { "ALibraryLoadedBeforeItsCheck", Change::loadsAnUnsignedLibrary, When::beforeItsCheck, "invalidated" },
        LateCodeCase { "ALibraryLoadedAfterItsCheck", Change::loadsAnUnsignedLibrary, When::afterItsCheck, "reply" },
        LateCodeCase { "ADebuggerAttachedBeforeItsCheck", Change::isTraced, When::beforeItsCheck, "invalidated" },
        LateCodeCase { "ADebuggerAttachedAfterItsCheck", Change::isTraced, When::afterItsCheck, "reply" },
        // A debugger on any thread controls the whole process: every thread's tracer is read.
        LateCodeCase { "ADebuggerAttachedToAnotherThreadBeforeItsCheck", Change::hasAnotherThreadTraced, When::beforeItsCheck, "invalidated" }),
    kestrow::testing::caseName);

// Code that ran before the check and tried to leave nothing the check looks for: no mapping of its
// file, no loader variable. Both ways put their own code in anonymous memory, which the check
// allows only a program entitled to it (a just-in-time compiler's looks the same), and neither the
// signed program here nor the one named in disguise is.
namespace {

enum class Launch {
    signedProgramPreloadingAnUnsignedLibrary,
    signedProgramPreloadingALibraryThatHides,
    unsignedProgram,
    unsignedProgramDisguisedInAUserNamespace,
};

struct HiddenCodeCase : kestrow::testing::NamedCase {
    Launch launch;
    const char* says; // once in place
};

class HiddenCodeTest : public CheckWindowTest, public ::testing::WithParamInterface<HiddenCodeCase> {
protected:
    std::vector<std::string> command(Launch launch)
    {
        std::string asan = kestrow::testing::sanitizerOptionsAllowingPreloads();
        // A process needs no privilege for any of this: when the tests run as root, it runs as
        // another user.
        std::vector<std::string> unprivileged;
        if (::geteuid() == 0)
            unprivileged = { "/usr/bin/setpriv", "--reuid=" + std::to_string(otherUser), "--regid=" + std::to_string(otherUser),
                "--clear-groups", "--inh-caps=-all", "--bounding-set=-all" };
        switch (launch) {
        case Launch::signedProgramPreloadingAnUnsignedLibrary:
            return { "/usr/bin/env", asan, "LD_PRELOAD=" + usersCopy(KESTROW_UNSIGNED_LIBRARY).string(), KESTROW_CODESIGN_PEER };
        case Launch::signedProgramPreloadingALibraryThatHides:
            return { "/usr/bin/env", asan, "LD_PRELOAD=" + usersCopy(KESTROW_HIDING_LIBRARY).string(), KESTROW_CODESIGN_PEER };
        case Launch::unsignedProgram:
            unprivileged.insert(unprivileged.end(), { KESTROW_DISGUISED_PEER, "plain" });
            return unprivileged;
        case Launch::unsignedProgramDisguisedInAUserNamespace:
            unprivileged.insert(unprivileged.end(), { KESTROW_DISGUISED_PEER, "disguise", KESTROW_CODESIGN_PEER });
            return unprivileged;
        }
        return {};
    }
};

} // namespace

TEST_P(HiddenCodeTest, IsRefusedLikeCodeThatDoesNotHide)
{
    auto process = ChildProcess::spawn(command(GetParam().launch), ChildProcess::ErrorOutput::inherited);
    ASSERT_TRUE(process);
    auto said = process->readLine(std::chrono::seconds(10)).value_or("(nothing)");
    if (said == "unavailable")
        GTEST_SKIP() << "no user namespace can be made here";
    ASSERT_EQ(said, GetParam().says);
    EXPECT_FALSE(passesTheCheck(*process, m_requirements.client));
}

INSTANTIATE_TEST_SUITE_P(Cases, HiddenCodeTest,
    ::testing::Values(HiddenCodeCase { "ALibraryPreloadedIntoASignedProgram", Launch::signedProgramPreloadingAnUnsignedLibrary, "ready" },
        HiddenCodeCase { "ALibraryPreloadedIntoASignedProgramThatMovesItselfIntoAnonymousMemory",
            Launch::signedProgramPreloadingALibraryThatHides, "ready" },
        HiddenCodeCase { "AnUnsignedProgram", Launch::unsignedProgram, "ready" },
        // PR_SET_MM_MAP with exe_fd, which a user namespace of its own allows it.
        HiddenCodeCase { "AnUnsignedProgramThatNamesASignedOneAsItsProgram", Launch::unsignedProgramDisguisedInAUserNamespace,
            "disguised" }),
    kestrow::testing::caseName);

// The program is opened when this side looks at its peer, once: on the service side at resume, on
// the client side when the service's hello is read. A process that wrote its part as an unsigned
// program and then executed a signed one before that is judged by the signed one, and what it wrote
// is taken as that program's.
namespace {

// Holds the one connection it is handed without resuming it, so that the test decides when the
// service looks at its peer.
class HoldingDelegate final : public ipc::ListenerDelegate {
public:
    explicit HoldingDelegate(std::string requirement) : m_requirement(std::move(requirement)) {}

    bool shouldAcceptNewConnection(std::shared_ptr<ipc::Connection> connection) override
    {
        connection->setExportedInterface(testInterface());
        connection->setExportedObject(service);
        connection->setCodeSigningRequirement(m_requirement);
        {
            std::lock_guard lock(m_mutex);
            m_held = std::move(connection);
        }
        m_changed.notify_all();
        return true;
    }

    std::shared_ptr<ipc::Connection> take()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_held != nullptr; });
        return std::exchange(m_held, nullptr);
    }

    const std::shared_ptr<TestService> service = std::make_shared<TestService>();

private:
    const std::string m_requirement;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::shared_ptr<ipc::Connection> m_held;
};

class ExecBeforeTheCheckTest : public CheckWindowTest {};

} // namespace

TEST_F(ExecBeforeTheCheckTest, TheServiceTakesWhatAnUnsignedClientWroteAsTheWordsOfTheSignedProgramItThenExecuted)
{
    auto holding = std::make_shared<HoldingDelegate>(m_requirements.client);
    auto listener = ipc::Listener::create(serviceName);
    ASSERT_TRUE(listener);
    m_listener = *listener;
    m_listener->setDelegate(holding);
    m_listener->resume();
    auto client = ChildProcess::spawn({ KESTROW_IPC_PEER, "exec-after-hello", serviceName, KESTROW_CODESIGN_PEER },
        ChildProcess::ErrorOutput::inherited);
    ASSERT_TRUE(client);
    // Said by the signed program, once it runs: the unsigned one has written its hello and request.
    ASSERT_EQ(client->readLine(std::chrono::seconds(10)).value_or("(nothing)"), "ready");
    auto connection = holding->take();
    ASSERT_TRUE(connection);
    connection->resume();
    EXPECT_TRUE(kestrow::testing::eventually([&] { return holding->service->invocations() == 1; }));
    connection->invalidate();
}

TEST_F(ExecBeforeTheCheckTest, AClientTakesAHelloAnUnsignedProgramWroteAsTheSignedServiceItThenExecuted)
{
    auto service = ChildProcess::spawn({ KESTROW_IPC_PEER, "serve-exec-after-hello", serviceName, KESTROW_CODESIGN_SERVICE_PEER },
        ChildProcess::ErrorOutput::inherited);
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->readLine(std::chrono::seconds(10)).value_or("").starts_with("ready "));
    auto connection = connect();
    connection->setCodeSigningRequirement(m_requirements.server);
    // The connection reads its socket on its queue, held here until the signed program runs.
    std::promise<void> executed;
    connection->queue()->async([held = executed.get_future().share()] { held.wait(); });
    connection->resume();
    bool signedProgramRuns = service->readLine(std::chrono::seconds(10)) == "ready";
    executed.set_value();
    ASSERT_TRUE(signedProgramRuns);
    EXPECT_TRUE(kestrow::testing::eventually([&] { return connection->processIdentifier() == service->pid(); }));
    EXPECT_EQ(recorder.count("invalidated"), 0u);
}

} // namespace kestrow::codesigntest
