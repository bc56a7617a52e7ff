// A process that answers on a server's socket but breaks the rules: the client goes invalid,
// closes every descriptor it was sent, and never crashes.

#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/FrameMessage.hpp"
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
    // Room for four descriptors, aligned because a cmsghdr is written at its start. The cases send
    // at most two; a longer fds would run past the array.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr header {};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    if (!fds.empty()) {
        header.msg_control = control;
        // The space counts the padding after the descriptors, cmsg_len below does not: for one
        // descriptor on 64-bit Linux, 24 bytes against 20.
        header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        auto* cmsg = CMSG_FIRSTHDR(&header);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    // Without MSG_NOSIGNAL, writing to a client that has hung up would raise SIGPIPE and end the
    // test process instead of returning EPIPE.
    auto sent = ::sendmsg(socket, &header, MSG_NOSIGNAL);
    if (sent < 0 && mayBeClosed && (errno == EPIPE || errno == ECONNRESET))
        return;
    ASSERT_EQ(sent, ssize_t(size));
}

void sendMessage(int socket, const FrameMessage& message, const std::vector<int>& fds = {}, bool mayBeClosed = false)
{
    sendRaw(socket, &message, sizeof message, fds, mayBeClosed);
}

// 16 rows of 64 bytes, 1024 in all, which is exactly the size of goodMemfd().
SurfaceGeometry goodGeometry()
{
    return testing::bgraGeometry(16, 16, 64);
}

// The caller owns only its own descriptor. SCM_RIGHTS gives the receiver another one, so a case
// may close its own as soon as the send has returned.
OwnedFd goodMemfd()
{
    return testing::memfdOfSize(64 * 16);
}

// send borrows the socket, which the test closes at its end.
struct MalformedCase : kestrow::testing::NamedCase {
    std::function<void(int socket)> send;
};

class AClientOfAMalformedServer : public testing::FrameSharingTest,
                                  public ::testing::WithParamInterface<MalformedCase> { };

TEST_P(AClientOfAMalformedServer, GoesInvalid)
{
    // SOCK_SEQPACKET keeps the bounds of each message, so a short or long one arrives as such and
    // does not run into the next.
    auto listener = system::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(system::ensurePrivateDirectory(directoryPath(), 0700));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (directoryPath() + "/" + fakeUuid + ".socket").c_str());
    // Bound and listening before the client exists: its connection waits in the backlog, so one
    // thread can create the client first and accept afterwards.
    ASSERT_EQ(::bind(listener->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener->get(), 4), 0);

    auto client = FrameClient::create({ { std::string(uuidKey), fakeUuid } });
    ASSERT_TRUE(client);
    auto peer = system::accept(listener->get());
    ASSERT_TRUE(peer);
    // The peer stays open until the test ends, so apart from hangUp it is the message that must
    // turn the client invalid, not a closed connection.
    GetParam().send(peer->get());
    EXPECT_TRUE(eventually([&] { return !(*client)->isValid(); }));
    EXPECT_EQ((*client)->newestSurface(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, AClientOfAMalformedServer,
    ::testing::Values(
        MalformedCase { "shortMessage", [](int s) { uint64_t half = 1; sendRaw(s, &half, sizeof half, {}); } },
        MalformedCase { "longMessage", [](int s) { char big[64] = {}; sendRaw(s, big, sizeof big, {}); } },
        MalformedCase { "unknownKind", [](int s) { sendMessage(s, { 9, 0, 1, {} }); } },
        MalformedCase { "reservedBitsSet", [](int s) { auto fd = goodMemfd(); sendMessage(s, { FrameMessage::surfaceFrame, 1, 1, goodGeometry() }, { fd.get() }); } },
        MalformedCase { "frameNumberZero", [](int s) { auto fd = goodMemfd(); sendMessage(s, { FrameMessage::surfaceFrame, 0, 0, goodGeometry() }, { fd.get() }); } },
        MalformedCase { "frameBeforeAnySurface", [](int s) { sendMessage(s, { FrameMessage::frame, 0, 1, {} }); } },
        MalformedCase { "surfaceWithoutDescriptor", [](int s) { sendMessage(s, { FrameMessage::surfaceFrame, 0, 1, goodGeometry() }); } },
        MalformedCase { "frameWithDescriptor", [](int s) {
            auto fd = goodMemfd();
            // A good surface first, so that the descriptor is all that is wrong with the frame
            // after it.
            sendMessage(s, { FrameMessage::surfaceFrame, 0, 1, goodGeometry() }, { fd.get() });
            sendMessage(s, { FrameMessage::frame, 0, 2, {} }, { fd.get() }); } },
        MalformedCase { "twoDescriptors", [](int s) { auto a = goodMemfd(); auto b = goodMemfd(); sendMessage(s, { FrameMessage::surfaceFrame, 0, 1, goodGeometry() }, { a.get(), b.get() }); } },
        MalformedCase { "pipeForASurface", [](int s) {
            int pipes[2];
            ASSERT_EQ(::pipe(pipes), 0);
            // Owned from here on, so both ends are closed when the case returns.
            OwnedFd readEnd(pipes[0]), writeEnd(pipes[1]);
            sendMessage(s, { FrameMessage::surfaceFrame, 0, 1, goodGeometry() }, { readEnd.get() }); } },
        MalformedCase { "unsealedMemfd", [](int s) { auto fd = testing::memfdOfSize(64 * 16, 0); sendMessage(s, { FrameMessage::surfaceFrame, 0, 1, goodGeometry() }, { fd.get() }); } },
        MalformedCase { "memfdSmallerThanItsGeometry", [](int s) { auto fd = testing::memfdOfSize(64 * 15); sendMessage(s, { FrameMessage::surfaceFrame, 0, 1, goodGeometry() }, { fd.get() }); } },
        MalformedCase { "notBgra", [](int s) {
            auto fd = goodMemfd();
            auto geometry = goodGeometry();
            geometry.pixelFormat = 0;
            sendMessage(s, { FrameMessage::surfaceFrame, 0, 1, geometry }, { fd.get() }); } },
        MalformedCase { "frameNumberGoingBack", [](int s) {
            auto fd = goodMemfd();
            // Starts at 5 so that the 4 after it is neither zero nor ahead of a surface: only the
            // order is wrong.
            sendMessage(s, { FrameMessage::surfaceFrame, 0, 5, goodGeometry() }, { fd.get() });
            sendMessage(s, { FrameMessage::frame, 0, 4, {} }); } },
        // Read in one call with the bad one, as they usually are: their descriptors are closed too
        // (the fixture checks). The client may also have read the bad one alone and hung up.
        MalformedCase { "badMessageAheadOfSurfaces", [](int s) {
            sendMessage(s, { 9, 0, 1, {} });
            // Frames 1 to 3 are well formed and rising, each with a memfd of its own.
            for (uint64_t frame = 1; frame <= 3; ++frame) {
                auto fd = goodMemfd();
                sendMessage(s, { FrameMessage::surfaceFrame, 0, frame, goodGeometry() }, { fd.get() }, true);
            } } },
        MalformedCase { "hangUp", [](int s) { ::shutdown(s, SHUT_RDWR); } }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::framesharing
