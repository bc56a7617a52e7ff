#include "platform/ipc/PeerRequirement.hpp"

#include "platform/codesign/ProcessRequirement.hpp"

namespace kestrow::ipc {

PeerVerifier codeSignatureVerifier()
{
    return [](const PeerProcess& peer, const std::string& requirement) {
        return peer.executable.valid() && codesign::executableSatisfiesRequirement(peer.executable.get(), requirement);
    };
}

} // namespace kestrow::ipc
