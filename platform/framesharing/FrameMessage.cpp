#include "platform/framesharing/FrameMessage.hpp"

#include "platform/framesharing/FrameRing.hpp"

#include "platform/system/System.hpp"

#include <array>
#include <cstring>
#include <sys/socket.h>
#include <vector>

namespace kestrow::framesharing {

namespace {

// Room for more descriptors than any message carries, so that a peer that sends extra ones is
// seen doing so (and they are closed) rather than having the kernel drop them silently.
constexpr size_t descriptorRoom = 2 + maxRingSize + 2;

} // namespace

SendResult sendFrameMessage(int socket, const FrameMessage& message, std::span<const int> descriptors)
{
    if (descriptors.size() > descriptorRoom)
        return SendResult::broken;
    iovec iov { const_cast<FrameMessage*>(&message), sizeof message };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * descriptorRoom)] = {};
    msghdr header {};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    if (!descriptors.empty()) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        auto* cmsg = CMSG_FIRSTHDR(&header);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(cmsg), descriptors.data(), sizeof(int) * descriptors.size());
    }
    auto sent = system::retryOnEintr([&] { return ::sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (sent == static_cast<ssize_t>(sizeof message))
        return SendResult::sent;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return SendResult::wouldBlock;
    return SendResult::broken;
}

namespace {

// One message as read: its bytes (one byte more than a message, so that an oversized one shows as
// such even without MSG_TRUNC) and room for its descriptors.
struct MessageBuffer {
    alignas(FrameMessage) std::byte bytes[sizeof(FrameMessage) + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * descriptorRoom)];
    iovec iov;
};

// Checks one message that recvmmsg read (length read, header as the kernel left it).
ReceivedFrameMessage checkMessage(const MessageBuffer& buffer, msghdr& header, size_t length)
{
    ReceivedFrameMessage received;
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

    if (length == 0) {
        received.status = descriptors.empty() ? ReceivedFrameMessage::Status::closed : ReceivedFrameMessage::Status::malformed;
        return received;
    }
    received.status = ReceivedFrameMessage::Status::malformed;
    if (length != sizeof(FrameMessage) || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
        return received;
    std::memcpy(&received.message, buffer.bytes, sizeof(FrameMessage));
    const auto& message = received.message;
    if (message.kind != FrameMessage::ring || message.ringGeneration == 0)
        return received;
    if (message.slotCount < minRingSize || message.slotCount > maxRingSize || descriptors.size() != 2 + message.slotCount)
        return received;
    received.descriptors = std::move(descriptors);
    received.status = ReceivedFrameMessage::Status::received;
    return received;
}

} // namespace

size_t receiveFrameMessages(int socket, std::span<ReceivedFrameMessage, maxMessagesPerRead> messages)
{
    std::array<MessageBuffer, maxMessagesPerRead> buffers;
    std::array<mmsghdr, maxMessagesPerRead> headers {};
    for (size_t i = 0; i < maxMessagesPerRead; ++i) {
        buffers[i].iov = iovec { buffers[i].bytes, sizeof buffers[i].bytes };
        auto& header = headers[i].msg_hdr;
        header.msg_iov = &buffers[i].iov;
        header.msg_iovlen = 1;
        header.msg_control = buffers[i].control;
        header.msg_controllen = sizeof buffers[i].control;
    }
    auto read = system::retryOnEintr([&] {
        return ::recvmmsg(socket, headers.data(), maxMessagesPerRead, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
    });
    if (read <= 0) {
        messages[0] = ReceivedFrameMessage {};
        messages[0].status = (read < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? ReceivedFrameMessage::Status::wouldBlock
                                                                                     : ReceivedFrameMessage::Status::closed;
        return 1;
    }
    // All of them are checked, so that the descriptors of messages behind a bad one are owned too.
    for (size_t i = 0; i < size_t(read); ++i)
        messages[i] = checkMessage(buffers[i], headers[i].msg_hdr, headers[i].msg_len);
    return size_t(read);
}

} // namespace kestrow::framesharing
