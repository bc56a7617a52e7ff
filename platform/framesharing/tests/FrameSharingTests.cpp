// A server and its clients in one process, over the real sockets of the directory: frames,
// attachment, departure, and the guarantees of stop().

#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/FrameServer.hpp"
#include "platform/framesharing/testing/FrameSharingTest.hpp"
#include "platform/surface/TestPattern.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace kestrow::framesharing {
namespace {

using testing::eventually;

// Runs a server and its clients in one process and checks what each side sees of the other.
// makeServer leaves the surface to draw into in m_surface, publishPattern draws a numbered pattern
// there and publishes it, and the clients hear of it on a thread of their own, so tests wait with
// eventually. A test that asks its server for another surface must store it in m_surface before it
// publishes a pattern again.
class FrameSharingTest : public testing::FrameSharingTest {
protected:
    void TearDown() override
    {
        // The base fixture checks that descriptors are closed, and a surface still held here would
        // keep its own open.
        m_surface.reset();
        testing::FrameSharingTest::TearDown();
    }

    // Returns null only when the server cannot be created. If just the surface fails, the server
    // comes back with m_surface null. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::shared_ptr<FrameServer> makeServer(uint32_t width = 64, uint32_t height = 32)
    {
        auto server = FrameServer::create("test");
        EXPECT_TRUE(server);
        if (!server)
            return nullptr;
        auto surface = (*server)->surfaceWithWidth(width, height);
        EXPECT_TRUE(surface);
        m_surface = surface.value_or(nullptr);
        return *server;
    }

    // A failed ASSERT leaves only this helper: the frame is not published, but the calling test
    // goes on. The result of publish() is dropped here, so tests that need every frame to go out
    // call it themselves.
    void publishPattern(FrameServer& server, uint64_t frame)
    {
        ASSERT_TRUE(TestPattern::draw(*m_surface, frame));
        server.publish();
    }

    // A raw connection to the server's socket, for a client that misbehaves.
    OwnedFd connectRaw(const FrameServer& server)
    {
        auto socket = system::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        EXPECT_TRUE(socket);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        auto path = directoryPath() + "/" + server.uuid() + ".socket";
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(::connect(socket->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The caller owns the connection, and destroying the returned descriptor closes it. A test
        // must keep it for as long as the server should count this client.
        return std::move(*socket);
    }

    std::shared_ptr<Surface> m_surface;
};

TEST_F(FrameSharingTest, AClientSeesEachPublishedFrame)
{
    auto server = makeServer();
    // Declared before the client so that it is destroyed after it: the handler writes to it by
    // reference.
    std::atomic<int> handlerCalls = 0;
    auto client = FrameClient::create(server->description(), {}, [&](FrameClient&) { ++handlerCalls; });
    ASSERT_TRUE(client);
    EXPECT_TRUE((*client)->isValid());
    EXPECT_EQ((*client)->newestSurface(), nullptr) << "no frame was published yet";
    EXPECT_EQ((*client)->newestFrame().surface, nullptr);

    for (uint64_t frame = 1; frame <= 3; ++frame) {
        publishPattern(*server, frame);
        // Each number is awaited before the next publish. A client shows only the newest frame, so
        // publishing ahead could skip a number and this comparison would never hold.
        ASSERT_TRUE(eventually([&] { return (*client)->newestFrameNumber() == frame; }));
        auto surface = (*client)->newestSurface();
        ASSERT_NE(surface, nullptr);
        // Each frame is copied into the ring: the surface being drawn into is never a frame.
        EXPECT_NE(surface->surfaceID(), m_surface->surfaceID());
        EXPECT_TRUE(TestPattern::matches(*surface, frame));
        auto newest = (*client)->newestFrame();
        EXPECT_EQ(newest.number, frame);
        EXPECT_EQ(newest.surface, surface);
    }
    EXPECT_TRUE(eventually([&] { return handlerCalls.load() >= 1; }));
}

TEST_F(FrameSharingTest, AClientThatAttachesLateGetsTheNewestFrameAtOnce)
{
    auto server = makeServer();
    publishPattern(*server, 1);
    publishPattern(*server, 2);
    // Both frames are out before this client exists and none follows, so attaching alone has to
    // bring it frame 2.
    auto client = FrameClient::create(server->description());
    ASSERT_TRUE(client);
    ASSERT_TRUE(eventually([&] { return (*client)->newestFrameNumber() == 2; }));
    EXPECT_TRUE(TestPattern::matches(*(*client)->newestSurface(), 2));
}

// The way the service subclasses both: constructors kept protected, the hook overridden.
class CountingClient : public FrameClient {
public:
    std::atomic<int> invalidations = 0;

protected:
    CountingClient() = default;
    void frameInvalidated() override { ++invalidations; }
};

class QuietServer : public FrameServer {
protected:
    QuietServer() = default;
};

TEST_F(FrameSharingTest, ASubclassesFrameInvalidationHookRunsForNewFrames)
{
    auto server = FrameServer::create<QuietServer>("subclassed");
    ASSERT_TRUE(server);
    // The returned surface is not kept, so the server must hold what it publishes from by itself.
    // The pixels do not matter here.
    ASSERT_TRUE((*server)->surfaceWithWidth(8, 8));
    auto client = FrameClient::create<CountingClient>((*server)->description());
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->invalidations.load(), 0);
    (*server)->publish();
    EXPECT_TRUE(eventually([&] { return (*client)->invalidations.load() == 1; }));
}

TEST_F(FrameSharingTest, MarkingTheNewestFrameSeenClearsItUntilTheNextOne)
{
    auto server = makeServer();
    auto client = FrameClient::create(server->description());
    ASSERT_TRUE(client);
    publishPattern(*server, 1);
    ASSERT_TRUE(eventually([&] { return (*client)->hasNewFrame(); }));
    (*client)->markNewestFrameSeen();
    EXPECT_FALSE((*client)->hasNewFrame());
    EXPECT_NE((*client)->newestSurface(), nullptr) << "a seen frame is still the newest";
    publishPattern(*server, 2);
    EXPECT_TRUE(eventually([&] { return (*client)->hasNewFrame(); }));
}

TEST_F(FrameSharingTest, HasClientsFollowsAttachAndDetach)
{
    auto server = makeServer();
    EXPECT_FALSE(server->hasClients());
    auto first = FrameClient::create(server->description());
    auto second = FrameClient::create(server->description());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(eventually([&] { return server->hasClients(); }));
    (*first)->stop();
    // This resets the shared_ptr inside the expected and so drops the client without a stop()
    // call; the first client is stopped but still exists. Both ways must count as leaving, as
    // hasClients() turns false only when neither is attached.
    second->reset();
    EXPECT_TRUE(eventually([&] { return !server->hasClients(); }));
}

TEST_F(FrameSharingTest, StoppingTheServerInvalidatesItsClientsAndReleasesTheirSurface)
{
    auto server = makeServer();
    publishPattern(*server, 1);
    auto client = FrameClient::create(server->description());
    ASSERT_TRUE(client);
    // Without a frame in hand first, the null surface below would prove nothing.
    ASSERT_TRUE(eventually([&] { return (*client)->newestSurface() != nullptr; }));
    server->stop();
    EXPECT_TRUE(eventually([&] { return !(*client)->isValid(); }));
    // Checked without waiting: a client that reports itself invalid must already have let go of
    // its surface.
    EXPECT_EQ((*client)->newestSurface(), nullptr);
    EXPECT_FALSE(FrameClient::create(server->description())) << "a stopped server takes no new clients";
}

TEST_F(FrameSharingTest, ANewSurfaceReachesAttachedClientsWithTheNextFrame)
{
    auto server = makeServer(16, 16);
    auto client = FrameClient::create(server->description());
    ASSERT_TRUE(client);
    publishPattern(*server, 1);
    ASSERT_TRUE(eventually([&] { return (*client)->newestFrameNumber() == 1; }));

    auto bigger = server->surfaceWithWidth(48, 20);
    ASSERT_TRUE(bigger);
    // Otherwise publishPattern would go on drawing into the old surface while the server publishes
    // the new one.
    m_surface = *bigger;
    publishPattern(*server, 2);
    // A new ring numbers its frames afresh.
    ASSERT_TRUE(eventually([&] {
        // The width tells the rings apart, since the frame number cannot: it is 1 in the old ring
        // and 1 again in the new one.
        auto surface = (*client)->newestSurface();
        return surface && surface->width() == 48u;
    }));
    auto held = (*client)->holdNewestFrame();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->number(), 1u);
    // The pattern's number is the test's own and independent of the ring's: the frame numbered 1
    // carries pattern 2.
    EXPECT_TRUE(TestPattern::matches(*held->surface(), 2));
}

TEST_F(FrameSharingTest, TheServersSurfaceIsBgraWithRowsOfAtLeastFourBytesAPixel)
{
    auto server = FrameServer::create("sizes");
    ASSERT_TRUE(server);
    auto surface = (*server)->surfaceWithWidth(8192, 1);
    ASSERT_TRUE(surface);
    EXPECT_EQ((*surface)->pixelFormat(), Surface::pixelFormatBGRA);
    EXPECT_EQ((*surface)->bytesPerElement(), 4u);
    EXPECT_EQ((*surface)->planeCount(), 0u);
    // At least 32768 bytes; a row may be padded beyond its pixels.
    EXPECT_GE((*surface)->bytesPerRow(), 4u * 8192);
    // Zero in either dimension is refused, and so is 2^32, which would turn into 0 if it were cut
    // to 32 bits.
    for (auto [width, height] : { std::pair<uint64_t, uint64_t> { 0, 1 }, { 1, 0 }, { 1, uint64_t(1) << 32 } })
        EXPECT_EQ((*server)->surfaceWithWidth(width, height).error().code, EINVAL) << width << "x" << height;
}

TEST_F(FrameSharingTest, AClientThatNeverReadsNeitherBlocksTheServerNorHoldsBackOthers)
{
    auto server = makeServer();
    auto idle = connectRaw(*server);
    ASSERT_TRUE(eventually([&] { return server->hasClients(); }));
    auto client = FrameClient::create(server->description());
    ASSERT_TRUE(client);
    ASSERT_TRUE(server->publish()); // the first publish seals the ring and offers it
    ASSERT_TRUE(eventually([&] { return (*client)->ringHandles().has_value(); }));
    // Far more frames than any socket buffer would hold notices of; nothing is read meanwhile.
    constexpr uint64_t frames = 20000;
    for (uint64_t frame = 1; frame <= frames; ++frame)
        ASSERT_TRUE(server->publish()) << frame;
    // No waiting here: once publish() has returned, its frame must be there to hold. The publish
    // before the loop was frame 1, so the last is 20001.
    auto held = (*client)->holdNewestFrame();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->number(), frames + 1);
}

// The drawing surface is never a frame, so the surfaces frames go to must be enough without it.
TEST_F(FrameSharingTest, AClientHoldingAFrameNeverKeepsTheServerFromPublishing)
{
    auto server = makeServer();
    auto client = FrameClient::create(server->description());
    ASSERT_TRUE(client);
    publishPattern(*server, 1);
    std::shared_ptr<const HeldFrame> held;
    ASSERT_TRUE(eventually([&] { return (held = (*client)->holdNewestFrame()) != nullptr; }));
    // Nineteen more frames outnumber the surfaces a ring may have, so surfaces must be reused,
    // each time passing over the held one.
    for (uint64_t frame = 2; frame <= 20; ++frame) {
        ASSERT_TRUE(TestPattern::draw(*m_surface, frame));
        ASSERT_TRUE(server->publish()) << "frame " << frame << " was skipped";
    }
    EXPECT_EQ((*client)->newestFrameNumber(), 20u);
    EXPECT_TRUE(TestPattern::matches(*held->surface(), 1));
}

TEST_F(FrameSharingTest, AClientThatSendsAnythingIsDropped)
{
    auto server = makeServer();
    auto chatty = connectRaw(*server);
    ASSERT_TRUE(eventually([&] { return server->hasClients(); }));
    ASSERT_EQ(::send(chatty.get(), "hello", 5, 0), 5);
    // The test's end of the connection is still open, so only the server can have ended it.
    EXPECT_TRUE(eventually([&] { return !server->hasClients(); }));
}

TEST_F(FrameSharingTest, NoHookRunsOnceStopHasReturned)
{
    auto server = makeServer(8, 8);
    std::atomic<bool> stopped = false;
    std::atomic<bool> lateCall = false;
    std::atomic<int> calls = 0;
    auto client = FrameClient::create(server->description(), {}, [&](FrameClient&) {
        // The flag is set only after stop() has returned, so a call that finds it set ran too
        // late.
        if (stopped)
            lateCall = true;
        ++calls;
        // Makes it likely that stop() arrives while a call is still running, which it then has to
        // wait out.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(client);
    std::thread publisher([&] {
        for (int i = 0; i < 200; ++i)
            server->publish();
    });
    ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
    (*client)->stop();
    stopped = true;
    publisher.join();
    // Gives a late call time to show itself after the last publish.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(lateCall);
}

TEST_F(FrameSharingTest, AHandlerMayStopAndDropItsOwnClient)
{
    auto server = makeServer(8, 8);
    std::mutex mutex;
    std::shared_ptr<FrameClient> held;
    std::atomic<bool> done = false;
    auto client = FrameClient::create(server->description(), {}, [&](FrameClient& self) {
        // Runs inside the client's own callback, where a stop() that waited for running handlers
        // would wait for itself.
        self.stop();
        std::lock_guard lock(mutex);
        held.reset();
        done = true;
    });
    ASSERT_TRUE(client);
    {
        std::lock_guard lock(mutex);
        // Moved, not copied, so that the handler's reset drops the test's last reference and the
        // client can go while its handler is running.
        held = std::move(*client);
    }
    server->publish();
    EXPECT_TRUE(eventually([&] { return done.load(); }));
}

struct UnattachableCase : kestrow::testing::NamedCase {
    Description description;
    int error;
};

class AClientOfABadDescription : public testing::FrameSharingTest,
                                 public ::testing::WithParamInterface<UnattachableCase> { };

TEST_P(AClientOfABadDescription, IsNotCreated)
{
    // A live server shows that the refusals come from the description. The case without a UUID
    // even gives this server's name, which is not enough to attach.
    auto server = FrameServer::create("real");
    ASSERT_TRUE(server);
    auto client = FrameClient::create(GetParam().description);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().code, GetParam().error);
}

// The first four are refused for their form, before any server is looked for. The last two hold
// the same UUID and differ only in case: upper case is malformed (EINVAL), while lower case is
// well formed but has no socket (ENOENT).
INSTANTIATE_TEST_SUITE_P(Cases, AClientOfABadDescription,
    ::testing::Values(UnattachableCase { "noUuid", { { "ServerName", "real" } }, EINVAL },
        UnattachableCase { "uuidNotAString", { { "UUID", int64_t(5) } }, EINVAL },
        UnattachableCase { "uuidThatIsAPath", { { "UUID", "../../../../tmp/x" } }, EINVAL },
        UnattachableCase { "upperCaseUuid", { { "UUID", "0F8FAD5B-D9CB-469F-A165-70867728950E" } }, EINVAL },
        UnattachableCase { "unknownServer", { { "UUID", "0f8fad5b-d9cb-469f-a165-70867728950e" } }, ENOENT }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::framesharing
