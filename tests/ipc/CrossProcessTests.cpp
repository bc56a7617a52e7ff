// The connection's promises across two real processes: the test process is the client, the peer
// program the service.

#include "platform/ipc/ServiceSocketPath.hpp"
#include "platform/surface/TestPattern.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/ChildProcess.hpp"
#include "tests/ipc/IpcTestSupport.hpp"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kestrow;
using namespace kestrow::ipctest;
using ipc::pack;
using ipc::Values;
using kestrow::testing::ChildProcess;

namespace {

// Drives a service in a separate process over its socket and checks what the client side sees:
// replies, handler events, shared memory and the peer's process id. spawnPeer returns only after
// the peer has printed its ready line, so a test that connects afterwards finds a listening
// socket. Each test then resumes its connection and sends through a proxy; errors, interruption
// and invalidation all land in the inherited recorder, in the order they happen. askInteger turns
// an asynchronous reply into a value a test can compare.
class CrossProcessTest : public IpcTest {
protected:
    // The peer, once it listens.
    std::unique_ptr<ChildProcess> spawnPeer(const std::string& mode, int listeningSocket = -1)
    {
        auto peer = ChildProcess::spawn({ KESTROW_IPC_PEER, mode, serviceName }, ChildProcess::ErrorOutput::inherited,
            listeningSocket);
        if (!peer)
            return nullptr;
        // A peer whose listener cannot be created prints a line starting with "error" instead.
        // That line, or none within ten seconds, becomes a test failure and a null result, so
        // callers must check before using the peer.
        auto line = peer->readLine(10s);
        if (line && line->starts_with("ready "))
            return peer;
        ADD_FAILURE() << "the peer did not start: " << line.value_or("(no line)");
        return nullptr;
    }

    std::optional<int64_t> askInteger(ipc::RemoteProxy& proxy, size_t method)
    {
        // Shared with the reply handler, so a reply after the timeout still finds a live promise.
        // Because this copy lives on too, a reply that never comes ends as a timeout and nullopt,
        // not as a broken promise.
        auto answer = std::make_shared<std::promise<int64_t>>();
        proxy.send(method, {}, ipc::replyHandler<int64_t>([answer](int64_t value) { answer->set_value(value); }));
        auto future = answer->get_future();
        if (future.wait_for(10s) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }
};

} // namespace

TEST_F(CrossProcessTest, MessagesArriveInOrderAndThePeerIsTheProcessThatServes)
{
    auto peer = spawnPeer("serve");
    ASSERT_TRUE(peer);
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    // The notes ask for no reply. The count requested next is 200 only if the service handled
    // every note before that later question.
    for (int i = 0; i < 200; ++i)
        proxy->send(note, pack(i));
    EXPECT_EQ(askInteger(*proxy, notes), 200);
    // The pid is checked twice: as the peer reports it in a reply, and as the connection itself
    // identifies the process at the other end.
    EXPECT_EQ(askInteger(*proxy, processID), peer->pid());
    EXPECT_EQ(connection->processIdentifier(), peer->pid());
}

TEST_F(CrossProcessTest, WhenThePeerIsKilledPendingRepliesNeverRunAndTheErrorHandlerRunsForEach)
{
    auto peer = spawnPeer("serve");
    ASSERT_TRUE(peer);
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    for (int i = 0; i < 3; ++i)
        proxy->send(hold, {}, [this](Values) { recorder.add("reply"); });
    ASSERT_TRUE(roundTrip(*proxy)); // the service answers in order, so it holds all three now
    peer->stop();
    // Invalidation is the last event expected, so once it is recorded the whole list can be
    // compared. The echo from roundTrip was already answered and adds no fourth error.
    ASSERT_TRUE(recorder.waitForCount("invalidated", 1));
    EXPECT_EQ(recorder.events(), (std::vector<std::string> { "error", "error", "error", "interrupted", "invalidated" }));
}

TEST_F(CrossProcessTest, ASurfaceIsTheSameMemoryInBothProcessesAndCannotBeShrunk)
{
    auto peer = spawnPeer("serve");
    ASSERT_TRUE(peer);
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    auto received = std::make_shared<std::promise<std::shared_ptr<Surface>>>();
    proxy->send(makeSurface, pack(64, 48),
        ipc::replyHandler<std::shared_ptr<Surface>>([received](std::shared_ptr<Surface> surface) { received->set_value(std::move(surface)); }));
    auto future = received->get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto surface = future.get();
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->width(), 64u);
    EXPECT_EQ(surface->height(), 48u);
    EXPECT_EQ(askInteger(*proxy, surfaceID), static_cast<int64_t>(surface->surfaceID()));

    EXPECT_EQ(TestPattern::firstMismatch(*surface, 7), std::nullopt) << "the peer's drawing is not here";

    ASSERT_TRUE(TestPattern::draw(*surface, 99));
    auto pixels = surface->map();
    ASSERT_TRUE(pixels);
    EXPECT_EQ(askInteger(*proxy, surfaceSum), byteSum(*pixels)) << "our drawing is not there";

    EXPECT_NE(::ftruncate(surface->fd(), 0), 0);
}

TEST_F(CrossProcessTest, ASurfaceWhereTheInterfaceAdmitsNoneEndsTheConnection)
{
    auto peer = spawnPeer("serve-rogue");
    ASSERT_TRUE(peer);
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    // The peer exports the rogue variant of the interface while connect() uses the plain one, so
    // the surface is out of place only by this side's rules.
    proxy->send(strayedSurface, {}, [this](Values) { recorder.add("reply"); });
    ASSERT_TRUE(recorder.waitForCount("invalidated", 1));
    // Unlike a killed peer, this gives no "interrupted": the pending request gets its error and
    // the connection is invalidated.
    EXPECT_EQ(recorder.events(), (std::vector<std::string> { "error", "invalidated" }));
}

TEST_F(CrossProcessTest, ASocketActivatedServiceIsKnownByItsOwnPidNotByTheCreatorOfTheSocket)
{
    // Like systemd, this process creates and binds the listening socket; the service inherits it.
    auto directory = ipc::serviceDirectory(serviceName);
    ASSERT_TRUE(directory);
    ASSERT_TRUE(system::ensurePrivateDirectory(*directory, 0700));
    auto listening = system::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_TRUE(listening);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = *directory + "/socket";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listening->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // For a Unix stream socket the kernel reports to clients the credentials of the process that
    // called listen(), which here is the test and not the service.
    ASSERT_EQ(::listen(listening->get(), 16), 0);
    auto peer = spawnPeer("serve-activated", listening->get());
    ASSERT_TRUE(peer);
    // The peer holds its own copy by now; closing ours leaves it the only process with the
    // listening socket.
    listening->reset();

    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    EXPECT_EQ(askInteger(*proxy, processID), peer->pid());
    EXPECT_EQ(connection->processIdentifier(), peer->pid());
    EXPECT_NE(connection->processIdentifier(), ::getpid());
}
