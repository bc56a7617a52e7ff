#include "platform/ipc/PeerRequirement.hpp"

namespace kestrow::ipc {

bool peerSatisfiesRequirement(const PeerProcess&, const std::string&)
{
    // No requirement can be evaluated until code signatures are checked: fail closed.
    return false;
}

} // namespace kestrow::ipc
