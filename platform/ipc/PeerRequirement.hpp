#pragma once

// What a connection with a code-signing requirement asks about its peer: does the peer's program
// (PeerProcess::executable, opened before the question is asked) satisfy the requirement text?
//
// A connection (or a Listener, for every connection it accepts) is given a PeerVerifier; by
// default it is codeSignatureVerifier(), the real signature check. Tests give stand-ins. It is
// called at most once per connection, on a global queue and never on the connection's own:
// verifying a program not yet in the verification cache hashes all of it, which would stall every
// other connection sharing that queue's loop. It must be thread-safe, and whatever it captures
// lives as long as any copy of it (a check may still run after its connection has ended).

#include "platform/ipc/PeerProcess.hpp"

#include <functional>
#include <string>

namespace kestrow::ipc {

using PeerVerifier = std::function<bool(const PeerProcess& peer, const std::string& requirement)>;

// The code signature of the peer's executable against the requirement; a peer without an opened
// executable fails.
PeerVerifier codeSignatureVerifier();

} // namespace kestrow::ipc
