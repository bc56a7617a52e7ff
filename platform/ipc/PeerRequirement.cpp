/*
 * Decides whether a peer may be served, in two stages that each can only refuse: the signature of
 * its opened program file, then the code its process runs. The first failure ends the check with
 * false and a debug line naming the peer.
 */
#include "platform/ipc/PeerRequirement.hpp"

#include "platform/codesign/ProcessCode.hpp"
#include "platform/codesign/ProcessRequirement.hpp"
#include "platform/codesign/ProcessVerifier.hpp"
#include "platform/system/DebugLog.hpp"

namespace kestrow::ipc {

PeerVerifier codeSignatureVerifier(std::string debugComponent)
{
    return [debugComponent = std::move(debugComponent)](const PeerProcess& peer, const std::string& requirement, std::stop_token stop) {
        if (!peer.executable.valid()) {
            system::debugLine(debugComponent, "refused ", peerDescription(peer), ": its program could not be opened");
            return false;
        }
        // One verdict: its reason is worked out only for a refusal anyway.
        auto verdict = codesign::executableRequirementVerdict(peer.executable.get(), requirement, stop);
        if (!verdict.satisfied()) {
            // Once stop is requested nobody waits for the verdict, so the refusal is still
            // returned but not logged.
            if (!stop.stop_requested())
                system::debugLine(debugComponent, "refused ", peerDescription(peer), ": ", verdict.reason, "; the requirement: ", requirement);
            return false;
        }
        // This must come before the directory test below, which would refuse a peer that has no
        // processDirectory.
        if (peer.executableSentByPeer)
            return true;
        // A missing directory becomes an error here, so it is refused like a failed inspection and
        // never skipped.
        auto code = peer.processDirectory.valid()
            ? codesign::judgeProcessCode(peer.processDirectory.get(), peer.executable.get(), codesign::ProcessVerifier::shared(), stop)
            : std::unexpected(codesign::CodeSignError::make(codesign::CodeSignError::Kind::ForeignCode, "its code cannot be inspected"));
        if (!code) {
            system::debugLine(debugComponent, "refused ", peerDescription(peer), ": ", code.error().message());
            return false;
        }
        return true;
    };
}

std::string peerDescription(const PeerProcess& peer)
{
    if (peer.executableSentByPeer)
        return "a peer out of sight (another pid namespace), judged by the program file it sent";
    return "peer " + std::to_string(peer.pid);
}

} // namespace kestrow::ipc
