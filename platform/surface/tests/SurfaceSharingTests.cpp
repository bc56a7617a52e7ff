// A surface handed to another process: that process sees the same memory (same ID, same bytes,
// its drawing visible here) and cannot resize it. The descriptor travels with SCM_RIGHTS, as it
// does on a real connection.

#include "platform/surface/Surface.hpp"

#include "platform/system/System.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrow {
namespace {

// Sent as raw bytes, which works because both ends are the same forked program and agree on the
// struct's layout.
struct SurfaceMessage {
    SurfaceGeometry geometry;
    uint64_t surfaceID = 0;
};

// What the receiving process found, sent back as its exit status.
enum ChildResult : int {
    passed = 0,
    notReceived,
    refused,
    otherID,
    otherBytes,
    unmappable,
    couldShrink,
    couldGrow,
};

// One SurfaceMessage with room for one descriptor, laid out for sendmsg and recvmsg.
struct SurfacePacket {
    SurfaceMessage message;
    iovec iov { &message, sizeof message };
    // CMSG_SPACE counts the cmsghdr and its padding as well as the int. The alignment is needed
    // because CMSG_FIRSTHDR treats the start of this array as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header { .msg_name = nullptr, .msg_namelen = 0, .msg_iov = &iov, .msg_iovlen = 1,
        .msg_control = control, .msg_controllen = sizeof control, .msg_flags = 0 };

    // header points at iov and control, and iov at message, all inside this object. A copy would
    // still point into the original, so copying is disabled.
    SurfacePacket() = default;
    SurfacePacket(const SurfacePacket&) = delete;
    SurfacePacket& operator=(const SurfacePacket&) = delete;
};

bool sendSurface(int socket, const Surface& surface)
{
    SurfacePacket packet;
    packet.message = { surface.geometry(), surface.surfaceID() };
    auto* cmsg = CMSG_FIRSTHDR(&packet.header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes. receiveSurface compares
    // against the same value, so it accepts exactly one descriptor.
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    int fd = surface.fd();
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    // MSG_NOSIGNAL turns a child that has already exited into a failed send; without it SIGPIPE
    // would end the test process.
    return ::sendmsg(socket, &packet.header, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof packet.message);
}

bool receiveSurface(int socket, SurfaceMessage& message, OwnedFd& fd)
{
    SurfacePacket packet;
    // The socket is SOCK_SEQPACKET, so one call yields one whole message. A closed peer gives 0
    // and an error gives -1, and both fail the size comparison.
    if (::recvmsg(socket, &packet.header, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof packet.message))
        return false;
    auto* cmsg = CMSG_FIRSTHDR(&packet.header);
    if (!cmsg || cmsg->cmsg_type != SCM_RIGHTS || cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
        return false;
    int received = -1;
    std::memcpy(&received, CMSG_DATA(cmsg), sizeof received);
    fd = OwnedFd(received);
    message = packet.message;
    return true;
}

bool allBytesAre(std::span<const std::byte> bytes, std::byte value)
{
    return std::all_of(bytes.begin(), bytes.end(), [value](std::byte b) { return b == value; });
}

// The receiving side, run in the forked child.
ChildResult receiveAndDraw(int socket)
{
    SurfaceMessage message;
    OwnedFd fd;
    if (!receiveSurface(socket, message, fd))
        return notReceived;
    // Read before fd is handed over, since a moved-from OwnedFd holds -1. The resize attempts
    // below need the number.
    int rawFd = fd.get();
    auto surface = Surface::adopt(std::move(fd), message.geometry);
    if (!surface)
        return refused;
    if ((*surface)->surfaceID() != message.surfaceID)
        return otherID;
    auto bytes = (*surface)->map();
    if (!bytes)
        return unmappable;
    if (!allBytesAre(*bytes, std::byte { 0xa1 }))
        return otherBytes;
    std::fill(bytes->begin(), bytes->end(), std::byte { 0xb2 });
    // Only EPERM, the error a seal causes, counts as a refusal. Any other errno would mean the
    // call failed for an unrelated reason, and so is reported too.
    if (::ftruncate(rawFd, 0) == 0 || errno != EPERM)
        return couldShrink;
    if (::ftruncate(rawFd, static_cast<off_t>(bytes->size() * 2)) == 0 || errno != EPERM)
        return couldGrow;
    return passed;
}

class SurfaceSharingTest : public testing::FdLeakCheckedTest { };

TEST_F(SurfaceSharingTest, AnotherProcessSeesAndDrawsTheSameMemoryButCannotResizeIt)
{
    auto surface = Surface::create(100, 30);
    ASSERT_TRUE(surface.has_value());
    auto bytes = (*surface)->map();
    ASSERT_TRUE(bytes.has_value());
    std::fill(bytes->begin(), bytes->end(), std::byte { 0xa1 });

    auto sockets = system::socketpair(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_TRUE(sockets.has_value());
    // The child also inherits the parent's mapping, but receiveAndDraw works only from the socket,
    // so what it sees comes through the passed descriptor.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit keeps the child from returning into the test body or running the exit handlers and
    // stdio flushes it inherited from the parent.
    if (child == 0)
        ::_exit(receiveAndDraw(sockets->second.get()));

    ASSERT_TRUE(sendSurface(sockets->first.get(), **surface));
    int status = 0;
    // Waiting for the child to end also orders the accesses: its drawing is finished before the
    // bytes are compared below.
    ASSERT_EQ(system::retryOnEintr([&] { return ::waitpid(child, &status, 0); }), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), passed);
    EXPECT_TRUE(allBytesAre(*bytes, std::byte { 0xb2 })) << "the other process's drawing is not visible here";
    auto st = system::fstat((*surface)->fd());
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(static_cast<size_t>(st->st_size), (*surface)->allocationSize());
}

} // namespace
} // namespace kestrow
