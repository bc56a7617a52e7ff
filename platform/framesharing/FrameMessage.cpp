#include "platform/framesharing/FrameMessage.hpp"

#include "platform/system/System.hpp"

#include <cstring>
#include <sys/socket.h>
#include <vector>

namespace kestrow::framesharing {

namespace {

// Room for more descriptors than any message carries, so that a peer that sends extra ones is
// seen doing so (and they are closed) rather than having the kernel drop them silently.
constexpr size_t descriptorRoom = 8;

} // namespace

SendResult sendFrameMessage(int socket, const FrameMessage& message, int surfaceFd)
{
    iovec iov { const_cast<FrameMessage*>(&message), sizeof message };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header {};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    if (surfaceFd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        auto* cmsg = CMSG_FIRSTHDR(&header);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &surfaceFd, sizeof surfaceFd);
    }
    auto sent = system::retryOnEintr([&] { return ::sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (sent == static_cast<ssize_t>(sizeof message))
        return SendResult::sent;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return SendResult::wouldBlock;
    return SendResult::broken;
}

ReceivedFrameMessage receiveFrameMessage(int socket)
{
    ReceivedFrameMessage received;
    // One byte more than a message, so that an oversized one shows as such even without
    // MSG_TRUNC.
    alignas(FrameMessage) std::byte buffer[sizeof(FrameMessage) + 1];
    iovec iov { buffer, sizeof buffer };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * descriptorRoom)] = {};
    msghdr header {};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;

    auto n = system::retryOnEintr([&] { return ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
    if (n < 0) {
        received.status = (errno == EAGAIN || errno == EWOULDBLOCK) ? ReceivedFrameMessage::Status::wouldBlock
                                                                    : ReceivedFrameMessage::Status::closed;
        return received;
    }

    // Every descriptor is owned before anything is checked, so each one is closed on any path.
    std::vector<OwnedFd> descriptors;
    for (auto* cmsg = CMSG_FIRSTHDR(&header); cmsg; cmsg = CMSG_NXTHDR(&header, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
            descriptors.emplace_back(fd);
        }
    }

    if (n == 0) {
        received.status = descriptors.empty() ? ReceivedFrameMessage::Status::closed : ReceivedFrameMessage::Status::malformed;
        return received;
    }
    received.status = ReceivedFrameMessage::Status::malformed;
    if (n != static_cast<ssize_t>(sizeof(FrameMessage)) || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
        return received;
    std::memcpy(&received.message, buffer, sizeof(FrameMessage));
    const auto& message = received.message;
    if (message.reserved != 0 || message.frameNumber == 0)
        return received;
    switch (message.kind) {
    case FrameMessage::surfaceFrame:
        if (descriptors.size() != 1)
            return received;
        received.surfaceFd = std::move(descriptors.front());
        break;
    case FrameMessage::frame:
        if (!descriptors.empty() || message.geometry != SurfaceGeometry {})
            return received;
        break;
    default:
        return received;
    }
    received.status = ReceivedFrameMessage::Status::received;
    return received;
}

} // namespace kestrow::framesharing
