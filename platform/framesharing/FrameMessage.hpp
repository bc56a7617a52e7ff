#pragma once

// What a server sends its clients, one SOCK_SEQPACKET message each, never any pixels and never
// one per frame:
//   ring: the server's ring of frames (FrameRing.hpp): its descriptors in SCM_RIGHTS (the control
//         block, the wake eventfd, then `slotCount` surfaces), the surfaces' geometry here, and
//         the ring's generation, which goes up each time the server replaces its ring.
// Clients send nothing.
//
// receiveFrameMessages() reads without blocking and is strict: anything but a message of exactly
// this size, a known kind, a slot count within the ring limits and exactly the descriptors its
// kind carries is malformed, and every descriptor that arrived with it is closed. It reads all
// that waits in one call.

#include "platform/surface/Surface.hpp"
#include "platform/system/OwnedFd.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrow::framesharing {

struct FrameMessage {
    enum Kind : uint32_t {
        ring = 1,
    };

    uint32_t kind = 0;
    uint32_t slotCount = 0;
    uint64_t ringGeneration = 0;
    SurfaceGeometry geometry;
};
static_assert(sizeof(FrameMessage) == 40);

enum class SendResult {
    sent,
    wouldBlock,
    broken,
};

// descriptors: control, wake, then the surfaces, all sent with the message.
SendResult sendFrameMessage(int socket, const FrameMessage& message, std::span<const int> descriptors);

struct ReceivedFrameMessage {
    enum class Status {
        received,
        wouldBlock,
        closed,
        malformed,
    };

    Status status = Status::malformed;
    FrameMessage message;
    std::vector<OwnedFd> descriptors; // as sendFrameMessage sent them
};

inline constexpr size_t maxMessagesPerRead = 16;

// Reads, without blocking and in one call, the messages waiting on the socket, up to
// maxMessagesPerRead: how many entries of messages it filled, at least one. Each is checked as
// above; an entry that is not received (wouldBlock when nothing waited, closed, malformed) is
// the last one that matters. Fewer received messages than maxMessagesPerRead means that the
// socket had no more.
size_t receiveFrameMessages(int socket, std::span<ReceivedFrameMessage, maxMessagesPerRead> messages);

} // namespace kestrow::framesharing
