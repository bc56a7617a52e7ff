#pragma once

// What a server sends its clients, one SOCK_SEQPACKET message each, never any pixels:
//   surfaceFrame: the surface (its memfd in SCM_RIGHTS, its geometry here) whose content is frame
//                 number `frame`; sent first to each client, and again whenever the surface changes.
//   frame:        the surface last sent now holds frame number `frame`; no descriptor.
// Frame numbers start at 1 and never go down on one link; a server that could not send to a slow
// client sends only the newest number later, so numbers may skip. Clients send nothing.
//
// receiveFrameMessages() reads without blocking and is strict: anything but a message of exactly
// this size, a known kind, zero padding and exactly the descriptors its kind carries is
// malformed, and every descriptor that arrived with it is closed. It reads all that waits in one
// call, so a client woken for one frame makes one call, not a second one to find the socket empty.

#include "platform/surface/Surface.hpp"
#include "platform/system/OwnedFd.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrow::framesharing {

struct FrameMessage {
    enum Kind : uint32_t {
        surfaceFrame = 1,
        frame = 2,
    };

    uint32_t kind = 0;
    uint32_t reserved = 0;
    uint64_t frameNumber = 0;
    SurfaceGeometry geometry;
};
static_assert(sizeof(FrameMessage) == 40);

enum class SendResult {
    sent,
    wouldBlock,
    broken,
};

// surfaceFd is sent with the message when it is not -1.
SendResult sendFrameMessage(int socket, const FrameMessage& message, int surfaceFd);

struct ReceivedFrameMessage {
    enum class Status {
        received,
        wouldBlock,
        closed,
        malformed,
    };

    Status status = Status::malformed;
    FrameMessage message;
    OwnedFd surfaceFd;
};

inline constexpr size_t maxMessagesPerRead = 16;

// Reads, without blocking and in one call, the messages waiting on the socket, up to
// maxMessagesPerRead: how many entries of messages it filled, at least one. Each is checked as
// above; an entry that is not received (wouldBlock when nothing waited, closed, malformed) is
// the last one that matters. Fewer received messages than maxMessagesPerRead means that the
// socket had no more.
size_t receiveFrameMessages(int socket, std::span<ReceivedFrameMessage, maxMessagesPerRead> messages);

} // namespace kestrow::framesharing
