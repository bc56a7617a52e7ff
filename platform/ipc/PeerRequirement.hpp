#pragma once

// The seam between connections and code signatures. Before a connection that has a code-signing
// requirement delivers anything from its peer, it asks this function whether the peer process
// satisfies the requirement text; a peer that does not is never heard, and the connection is
// invalidated. Called on the connection's queue, once per connection.

#include "platform/ipc/PeerProcess.hpp"

#include <string>

namespace kestrow::ipc {

bool peerSatisfiesRequirement(const PeerProcess& peer, const std::string& requirement);

} // namespace kestrow::ipc
