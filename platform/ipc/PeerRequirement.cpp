#include "platform/ipc/PeerRequirement.hpp"

#include "platform/codesign/ProcessRequirement.hpp"

#include <atomic>

namespace kestrow::ipc {

namespace {

// A plain pointer, so that a check still running on a pool thread while the process exits never
// meets a destroyed object.
constinit std::atomic<PeerRequirementCheck> standIn { nullptr };

} // namespace

bool peerSatisfiesRequirement(const PeerProcess& peer, const std::string& requirement)
{
    // Without a pidfd the process cannot be pinned, so a reused pid could pass: refuse.
    if (!peer.pidfd.valid())
        return false;
    if (auto check = standIn.load())
        return check(peer, requirement);
    return codesign::processSatisfiesRequirement(peer.pid, peer.pidfd.get(), requirement);
}

void replacePeerRequirementCheckForTesting(PeerRequirementCheck check)
{
    standIn.store(check);
}

} // namespace kestrow::ipc
