#pragma once

// The seam between connections and code signatures. Before a connection that has a code-signing
// requirement delivers anything from its peer, it asks this function whether the peer process
// satisfies the requirement text; a peer that does not is never heard, and the connection is
// invalidated. Called once per connection, on a global queue and never on the connection's own:
// verifying a program not yet in the verification cache hashes all of it, which would stall every
// other connection sharing that queue's loop. Thread-safe.

#include "platform/ipc/PeerProcess.hpp"

#include <string>

namespace kestrow::ipc {

bool peerSatisfiesRequirement(const PeerProcess& peer, const std::string& requirement);

// For tests of the connection's side of the check only: a stand-in for the signature check (one
// that takes its time, or that passes a program the build did not sign). A peer without a pidfd
// still fails before it is asked. nullptr restores the real check. The caller keeps whatever the
// stand-in uses alive for as long as a check may still call it.
using PeerRequirementCheck = bool (*)(const PeerProcess& peer, const std::string& requirement);
void replacePeerRequirementCheckForTesting(PeerRequirementCheck check);

} // namespace kestrow::ipc
