#pragma once

// Bounds on what one peer can make the other take in. Everything beyond them ends the connection.

#include <chrono>
#include <cstddef>

namespace kestrow::ipc {

// Largest message body: room for a JSON list of some thousands of sources.
inline constexpr size_t maxMessageSize = 4 * 1024 * 1024;

// Descriptors per message. An interface allows at most this many surfaces in one message.
inline constexpr size_t maxFdsPerMessage = 2;

// Requests of a peer that this side has taken in and not yet answered (a reply not yet sent or
// dropped, a one-way message whose Reply token is still held). While this many are open, the
// peer's socket is not read: a flooding peer only slows itself.
inline constexpr size_t maxUnansweredRequests = 64;

// Bytes queued for a peer that does not read. A message is always accepted while less than this
// is queued; beyond it the peer is disconnected rather than letting the queue grow or blocking the
// sender.
inline constexpr size_t maxQueuedOutgoingBytes = 1024 * 1024;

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
