#pragma once

// Bounds on what one peer can make the other take in. Everything beyond them ends the connection.

#include <chrono>
#include <cstddef>

namespace kestrow::ipc {

// Largest message body: room for a JSON list of some thousands of sources.
inline constexpr size_t maxMessageSize = 4 * 1024 * 1024;

// A frame's fixed header (MessageCodec.hpp's FrameHeader, checked against it there), and so the
// largest frame that travels.
inline constexpr size_t frameHeaderSize = 24;
inline constexpr size_t maxFrameSize = frameHeaderSize + maxMessageSize;

// Descriptors per message, surfaces and other descriptors together: room for a ring of frames
// handed over in one reply (its control block, its wake eventfd and up to four surfaces).
inline constexpr size_t maxFdsPerMessage = 6;

// Requests of a peer that this side has taken in and not yet answered (a reply not yet sent or
// dropped, a one-way message whose Reply token is still held). While this many are open, the
// peer's socket is not read: a flooding peer only slows itself.
inline constexpr size_t maxUnansweredRequests = 64;

// What the bound below leaves room for per message besides one of the largest size: not a limit on
// any message, but far more than the protocol's other replies and its requests take (a surface's
// geometry, an identifier, a flag, a source's UUID: some tens of bytes).
inline constexpr size_t routineMessageSize = 16 * 1024;

// Bytes queued for a peer, at most (some 5 MiB): a frame that would take the queue beyond this
// breaks the connection instead of growing the queue or blocking the sender.
//
// The sum is what a peer that reads, however slowly, can be owed at once. One message of the
// largest size (a source list), never two: a side that may have several for one peer sends the
// next only once the last has been written (Connection::whenSentWritten), as the service does with
// a list asked for again. Behind it, the answers to the peer's other requests, each routine: a peer
// with no more than maxUnansweredRequests requests out at a time (asked, and the answer not yet
// read) is owed no more than that many, and this side stops reading a peer that has that many open
// here. The kit never has nearly as many out (one list request, one per input, a few per output),
// and its own requests to the service are routine too, unless its application passes something
// huge itself (an output's name). So only a peer that keeps asking without reading what it is told
// fills the queue, and that peer is disconnected rather than served without end.
inline constexpr size_t maxQueuedOutgoingBytes = maxFrameSize + maxUnansweredRequests * (frameHeaderSize + routineMessageSize);

// Time a service's peer has, from its connect, to say its hello. A connection still short of it
// then ends, and stops counting as one. (The check of the peer's program that follows is this
// side's own work and is not timed.)
inline constexpr std::chrono::seconds handshakeTimeout { 5 };

// Connections of one user that a Listener holds before they have passed their check. One more
// ends the oldest of them: a peer that opens connections and never speaks holds a bounded number
// of descriptors, and a newcomer that completes its check within moments is still served.
inline constexpr size_t maxPendingHandshakesPerUser = 64;

// Checks of one user's peers' programs that run at once (PeerGate); the others wait their turn
// without a thread. A check is cheap unless its program is signed for the team and not yet hashed.
inline constexpr size_t maxConcurrentChecksPerUser = 4;

} // namespace kestrow::ipc
