#include "platform/ipc/PeerRequirement.hpp"

#include "platform/codesign/ProcessRequirement.hpp"

namespace kestrow::ipc {

bool peerSatisfiesRequirement(const PeerProcess& peer, const std::string& requirement)
{
    // Without a pidfd the process cannot be pinned, so a reused pid could pass: refuse.
    if (!peer.pidfd.valid())
        return false;
    return codesign::processSatisfiesRequirement(peer.pid, peer.pidfd.get(), requirement);
}

} // namespace kestrow::ipc
