/*
 * Builds the check that holds a peer's program against a requirement, and words its refusals for
 * the debug log. The decision rests on peer.executable alone, which must be opened beforehand; the
 * pid serves only to name the peer in the log.
 */
#include "platform/ipc/PeerRequirement.hpp"

#include "platform/codesign/ProcessRequirement.hpp"
#include "platform/system/DebugLog.hpp"

namespace kestrow::ipc {

PeerVerifier codeSignatureVerifier(std::string debugComponent)
{
    return [debugComponent = std::move(debugComponent)](const PeerProcess& peer, const std::string& requirement) {
        if (!peer.executable.valid()) {
            system::debugLine(debugComponent, "refused ", peerDescription(peer), ": its program could not be opened");
            return false;
        }
        if (codesign::executableSatisfiesRequirement(peer.executable.get(), requirement))
            return true;
        if (system::debugEnabled()) {
            // Asked again for the reason: the verification itself is cached, so this costs little.
            auto verdict = codesign::executableRequirementVerdict(peer.executable.get(), requirement);
            system::debugLine(debugComponent, "refused ", peerDescription(peer), ": ", verdict.reason,
                "; the requirement: ", requirement);
        }
        return false;
    };
}

std::string peerDescription(const PeerProcess& peer)
{
    // Tested first because the pid of such a peer can be 0 here, and "peer 0" would point to no
    // process.
    if (peer.executableSentByPeer)
        return "a peer out of sight (another pid namespace), judged by the program file it sent";
    return "peer " + std::to_string(peer.pid);
}

} // namespace kestrow::ipc
