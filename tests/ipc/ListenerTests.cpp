// Naming, binding and accepting: the Listener and the socket paths it shares with clients.

#include "platform/ipc/ServiceSocketPath.hpp"
#include "platform/system/System.hpp"
#include "tests/ipc/IpcTestSupport.hpp"

#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kestrow;
using namespace kestrow::ipctest;

namespace {

// Checks which service names and runtime directories a listener accepts, what becomes of its
// socket file, and what a client sees when it is turned away. Tests either start the fixture's
// service or create a Listener directly, then look at the error code, the file on disk or the
// recorder's events. A listener stored in m_listener is invalidated by the fixture's teardown
// before descriptors are checked for leaks.
class ListenerTest : public IpcTest {};

class RefusingDelegate final : public ipc::ListenerDelegate {
public:
    // Neither configures nor resumes the connection, so no service object is ever attached to it.
    bool shouldAcceptNewConnection(std::shared_ptr<ipc::Connection>) override { return false; }
};

class ServiceNameTest : public IpcTest, public ::testing::WithParamInterface<std::string> {};

} // namespace

TEST_P(ServiceNameTest, AnUnsafeServiceNameIsRefusedByBothEnds)
{
    auto listener = ipc::Listener::create(GetParam());
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().code, EINVAL);
    // The client end reports a bad name later than the listener does: creation succeeds, and the
    // refusal arrives through the invalidation handler after resume.
    auto connection = ipc::Connection::createForService(GetParam());
    ASSERT_TRUE(connection);
    (*connection)->setInvalidationHandler([this] { recorder.add("invalidated"); });
    (*connection)->resume();
    EXPECT_TRUE(recorder.waitForCount("invalidated", 1));
}

// The explicit length 5 keeps the null byte and the "x" after it; a plain literal would end at
// "nul". The final name holds only letters, so it is refused for its length.
INSTANTIATE_TEST_SUITE_P(Names, ServiceNameTest,
    ::testing::Values("", ".", "..", "a/b", "../escape", "with space", std::string("nul\0x", 5), "caf\xc3\xa9", std::string(201, 'a')));

TEST_F(ListenerTest, ASafeNameIsOneDirectoryPerServiceUnderTheRuntimeDirectory)
{
    auto path = ipc::serviceSocketPath("group.com.example.kestrow-v1");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, m_runtime.path().string() + "/group.com.example.kestrow-v1/socket");
}

TEST_F(ListenerTest, BindingReplacesAStaleSocketButRefusesWhileALiveServiceListens)
{
    startService();
    auto second = ipc::Listener::create(serviceName);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EADDRINUSE);

    // A service that died leaves its socket file behind, with nobody listening on it.
    std::string path = m_listener->socketPath();
    // Invalidating removes the socket file, which frees the path for the stale one bound by hand
    // below.
    m_listener->invalidate();
    m_listener.reset();
    auto stale = system::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_TRUE(stale);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(stale->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing a Unix socket does not unlink its path, so the file stays with no listener behind
    // it.
    stale->reset();

    startService();
    auto connection = connect();
    connection->resume();
    EXPECT_TRUE(roundTrip(*proxyOf(connection)));
}

// The Listener leaves a live service's socket alone, but nothing makes another process of the user
// do the same: write access to the folder is all it takes to unlink the socket and bind its own, and
// clients that connect afterwards reach that one (docs/threat-model.md). Here the test plays that
// process.
TEST_F(ListenerTest, AnyProcessOfTheUserCanPutItsOwnSocketInPlaceOfALiveServices)
{
    startService();
    ASSERT_EQ(::unlink(m_listener->socketPath().c_str()), 0);
    auto impostorDelegate = std::make_shared<TestDelegate>();
    auto impostor = ipc::Listener::create(serviceName);
    ASSERT_TRUE(impostor);
    (*impostor)->setDelegate(impostorDelegate);
    (*impostor)->resume();

    auto connection = connect();
    connection->resume();
    EXPECT_TRUE(roundTrip(*proxyOf(connection)));
    EXPECT_EQ(impostorDelegate->recorder.count("accepted"), 1u);
    EXPECT_EQ(m_delegate->recorder.count("accepted"), 0u);

    connection->invalidate();
    (*impostor)->invalidate();
    impostorDelegate->invalidateAll();
    EXPECT_TRUE(eventually([&] { return impostorDelegate->liveConnections() == 0; }));
}

TEST_F(ListenerTest, ARuntimeDirectoryOthersMayEnterIsRefused)
{
    // Only the mode changes, not the owner, so the permissions given to group and others are what
    // must cause EPERM.
    ASSERT_EQ(::chmod(m_runtime.path().c_str(), 0755), 0);
    auto listener = ipc::Listener::create(serviceName);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().code, EPERM);
}

TEST_F(ListenerTest, InvalidatingTheListenerRemovesTheSocketItBound)
{
    startService();
    std::string path = m_listener->socketPath();
    struct stat st {};
    // Shows that the file existed, without which the last check could pass for a socket that was
    // never bound.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    m_listener->invalidate();
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
}

TEST_F(ListenerTest, AConnectionTheDelegateRefusesEndsWithoutHearingAnything)
{
    auto refusing = std::make_shared<RefusingDelegate>();
    auto listener = ipc::Listener::create(serviceName);
    ASSERT_TRUE(listener);
    // Set up by hand because startService would install the accepting delegate.
    m_listener = *listener;
    m_listener->setDelegate(refusing);
    m_listener->resume();
    auto connection = connect();
    connection->resume();
    proxyOf(connection)->send(echo, ipc::pack(std::string("x")), [this](ipc::Values) { recorder.add("reply"); });
    ASSERT_TRUE(recorder.waitForCount("invalidated", 1));
    EXPECT_EQ(recorder.count("reply"), 0u);
    EXPECT_EQ(recorder.count("interrupted"), 0u); // no service was ever there
}
