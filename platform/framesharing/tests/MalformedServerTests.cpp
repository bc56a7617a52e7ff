// A process that answers on a server's socket but breaks the rules: the client goes invalid,
// closes every descriptor it was sent, and never crashes.

#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/FrameMessage.hpp"
#include "platform/framesharing/FrameRing.hpp"
#include "platform/framesharing/testing/FrameSharingTest.hpp"
#include "platform/surface/testing/SurfaceTestSupport.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kestrow::framesharing {
namespace {

using testing::eventually;

// Plays the server by hand: the test listens on a socket path built from this uuid, lets a client
// connect, and has one case write to the accepted socket. The test body is shared, and a case
// supplies only the function that sends. The helpers build raw packets, descriptors included, so
// that a case can bend one property of a message and leave the rest in order. Whatever was sent,
// the client must then report itself invalid and offer no surface.
constexpr const char* fakeUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A peer that has already gone away (mayBeClosed) is no failure: what it would have received is then
// nothing it could leak.
void sendRaw(int socket, const void* data, size_t size, const std::vector<int>& fds, bool mayBeClosed = false)
{
    iovec iov { const_cast<void*>(data), size };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)] = {};
    msghdr header {};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    if (!fds.empty()) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        auto* cmsg = CMSG_FIRSTHDR(&header);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    auto sent = ::sendmsg(socket, &header, MSG_NOSIGNAL);
    if (sent < 0 && mayBeClosed && (errno == EPIPE || errno == ECONNRESET))
        return;
    ASSERT_EQ(sent, ssize_t(size));
}

void sendMessage(int socket, const FrameMessage& message, const std::vector<int>& fds = {}, bool mayBeClosed = false)
{
    sendRaw(socket, &message, sizeof message, fds, mayBeClosed);
}

// A real ring of 16x16 surfaces, as a server would send it, and its message.
struct GoodRing {
    std::shared_ptr<FrameRing> ring = FrameRing::create(16, 16).value();
    RingHandles handles = ring->reopenedForReceiver().value();

    FrameMessage message(uint64_t generation = 1) const
    {
        return { FrameMessage::ring, ring->size(), generation, ring->geometry() };
    }
    std::vector<int> fds() const
    {
        std::vector<int> fds { handles.control->get(), handles.wake->get() };
        for (const auto& slot : handles.slots)
            fds.push_back(slot->fd());
        return fds;
    }
    void send(int socket, uint64_t generation = 1, bool mayBeClosed = false) const
    {
        sendMessage(socket, message(generation), fds(), mayBeClosed);
    }
    // Writes what a publisher of this ring could write into its control block.
    void announce(uint64_t frameNumber, uint32_t slot) const
    {
        ring->control().newest.store(RingControl::pack(frameNumber, slot));
        uint64_t one = 1;
        ASSERT_EQ(::write(ring->handles().wake->get(), &one, sizeof one), ssize_t(sizeof one));
    }
};

// The good ring with the descriptor at `index` replaced.
void sendWithDescriptor(int socket, size_t index, int fd)
{
    GoodRing good;
    auto fds = good.fds();
    fds[index] = fd;
    sendMessage(socket, good.message(), fds);
}

// send borrows the socket, which the test closes at its end.
struct MalformedCase : kestrow::testing::NamedCase {
    std::function<void(int socket)> send;
};


// A server of this test's own, bound where the directory would put that UUID's socket.
class FakeServerTest : public testing::FrameSharingTest {
protected:
    // A client attached to this server, and (peer) the server's end of its connection.
    std::expected<std::shared_ptr<FrameClient>, Error> connectClient(OwnedFd& peer)
    {
        auto listener = system::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        EXPECT_TRUE(listener);
        EXPECT_TRUE(system::ensurePrivateDirectory(directoryPath(), 0700));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (directoryPath() + "/" + fakeUuid + ".socket").c_str());
        EXPECT_EQ(::bind(listener->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener->get(), 4), 0);
        auto client = FrameClient::create({ { std::string(uuidKey), fakeUuid } });
        if (!client)
            return client;
        auto accepted = system::accept(listener->get());
        EXPECT_TRUE(accepted);
        if (accepted)
            peer = std::move(*accepted);
        return client;
    }
};

// A ring that arrived well, whose control block then says what no publisher may: the client
// never reads outside its surfaces, and drops the ring.
struct LyingControlCase : kestrow::testing::NamedCase {
    std::vector<std::pair<uint64_t, uint32_t>> announcements; // (frame number, surface)
};

class ARingWhoseControlBlockLies : public FakeServerTest, public ::testing::WithParamInterface<LyingControlCase> { };

TEST_P(ARingWhoseControlBlockLies, MakesItsClientInvalid)
{
    OwnedFd peer;
    auto client = connectClient(peer);
    ASSERT_TRUE(client);
    GoodRing good;
    good.send(peer.get());
    EXPECT_TRUE(eventually([&] { return (*client)->ringHandles().has_value(); }));
    const auto& announcements = GetParam().announcements;
    for (size_t i = 0; i < announcements.size(); ++i) {
        auto [number, slot] = announcements[i];
        good.announce(number, slot);
        // Each but the last is seen before the next: a number goes back only for a reader that
        // saw the higher one (announced at once, both could be read as the second alone).
        if (i + 1 < announcements.size()) {
            EXPECT_TRUE(eventually([&] { return (*client)->newestFrameNumber() == number; }));
        }
    }
    EXPECT_TRUE(eventually([&] { return !(*client)->isValid(); }));
    EXPECT_EQ((*client)->holdNewestFrame(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, ARingWhoseControlBlockLies,
    ::testing::Values(
        LyingControlCase { "newestInASurfaceOutOfRange", { { 1, 7 } } },
        LyingControlCase { "newestGoingBack", { { 5, 0 }, { 4, 1 } } }),
    kestrow::testing::caseName);

class AClientOfAMalformedServer : public FakeServerTest, public ::testing::WithParamInterface<MalformedCase> { };

TEST_P(AClientOfAMalformedServer, GoesInvalid)
{
    OwnedFd peer;
    auto client = connectClient(peer);
    ASSERT_TRUE(client);
    GetParam().send(peer.get());
    EXPECT_TRUE(eventually([&] { return !(*client)->isValid(); }));
    EXPECT_EQ((*client)->newestSurface(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, AClientOfAMalformedServer,
    ::testing::Values(
        MalformedCase { "shortMessage", [](int s) { uint64_t half = 1; sendRaw(s, &half, sizeof half, {}); } },
        MalformedCase { "longMessage", [](int s) { char big[64] = {}; sendRaw(s, big, sizeof big, {}); } },
        MalformedCase { "unknownKind", [](int s) { GoodRing good; auto message = good.message(); message.kind = 9; sendMessage(s, message, good.fds()); } },
        MalformedCase { "generationZero", [](int s) { GoodRing().send(s, 0); } },
        MalformedCase { "generationGoingBack", [](int s) { GoodRing().send(s, 5); GoodRing().send(s, 4, true); } },
        MalformedCase { "oneSlot", [](int s) { GoodRing good; auto message = good.message(); message.slotCount = 1; auto fds = good.fds(); fds.resize(3); sendMessage(s, message, fds); } },
        MalformedCase { "descriptorMissing", [](int s) { GoodRing good; auto fds = good.fds(); fds.pop_back(); sendMessage(s, good.message(), fds); } },
        MalformedCase { "noDescriptors", [](int s) { sendMessage(s, GoodRing().message()); } },
        MalformedCase { "pipeForTheControlBlock", [](int s) {
            int pipes[2];
            ASSERT_EQ(::pipe(pipes), 0);
            OwnedFd readEnd(pipes[0]), writeEnd(pipes[1]);
            sendWithDescriptor(s, 0, readEnd.get()); } },
        MalformedCase { "memfdForTheWake", [](int s) { auto fd = testing::memfdOfSize(4096); sendWithDescriptor(s, 1, fd.get()); } },
        MalformedCase { "unsealedSurface", [](int s) { auto fd = testing::memfdOfSize(64 * 16, 0); sendWithDescriptor(s, 3, fd.get()); } },
        MalformedCase { "surfaceSmallerThanItsGeometry", [](int s) { auto fd = testing::memfdOfSize(64 * 15); sendWithDescriptor(s, 2, fd.get()); } },
        MalformedCase { "controlBlockTooSmall", [](int s) { auto fd = testing::memfdOfSize(64); sendWithDescriptor(s, 0, fd.get()); } },
        MalformedCase { "notBgra", [](int s) { GoodRing good; auto message = good.message(); message.geometry.pixelFormat = 0; sendMessage(s, message, good.fds()); } },
        // Read in one call with the bad one, as they usually are: their descriptors are closed too
        // (the fixture checks). The client may also have read the bad one alone and hung up.
        MalformedCase { "badMessageAheadOfRings", [](int s) {
            sendRaw(s, "x", 1, {});
            for (uint64_t generation = 1; generation <= 3; ++generation)
                GoodRing().send(s, generation, true); } },
        MalformedCase { "hangUp", [](int s) { ::shutdown(s, SHUT_RDWR); } }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::framesharing
