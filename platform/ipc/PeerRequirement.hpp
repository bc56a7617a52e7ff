#pragma once

// What a connection with a code-signing requirement asks about its peer: does the peer's program
// (PeerProcess::executable, opened before the question is asked) satisfy the requirement text?
//
// A connection (or a Listener, for every connection it accepts) is given a PeerVerifier; by
// default it is codeSignatureVerifier(), the real signature check. Tests give stand-ins. It is
// called at most once per connection, on a global queue and never on the connection's own:
// verifying a program not yet in the verification cache may hash all of it, which would stall
// every other connection sharing that queue's loop. stop is requested once nobody waits for the
// verdict (the connection ended); a long check should then give up. It must be thread-safe, and
// whatever it captures lives as long as any copy of it (a check may still run after its
// connection has ended).

#include "platform/ipc/PeerProcess.hpp"

#include <functional>
#include <stop_token>
#include <string>

namespace kestrow::ipc {

using PeerVerifier = std::function<bool(const PeerProcess& peer, const std::string& requirement, std::stop_token stop)>;

// The names a side's debug lines go under (system::debugLine): a service's connections and a client's.
inline constexpr const char* serviceDebugComponent = "KestrowService";
inline constexpr const char* clientDebugComponent = "KestrowKit";

// The code signature of the peer's executable against the requirement, and then the code the peer
// process runs (codesign/ProcessCode.hpp): its loaded libraries, its loader environment, a
// debugger; a peer without an opened executable fails. A peer judged by the program file it sent
// (out of sight) is judged by that file alone. (That the peer still runs the program judged is the
// connection's to see, with the peer's program watch, before it delivers anything.) With
// KESTROW_DEBUG=1, a refusal is explained in one line under debugComponent: the peer, and the
// verdict's reason (the clause not met and what the signature has instead, or why the program
// could not be verified at all). A pass costs no more than the check itself; the reason is worked
// out only for a refusal.
PeerVerifier codeSignatureVerifier(std::string debugComponent = clientDebugComponent);

// "peer 1234", or for a peer whose process this side cannot see, what stood in for it.
std::string peerDescription(const PeerProcess& peer);

} // namespace kestrow::ipc
