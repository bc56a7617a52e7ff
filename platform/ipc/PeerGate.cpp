#include "platform/ipc/PeerGate.hpp"

namespace kestrow::ipc {

std::unique_ptr<PeerGate> PeerGate::start(PeerProcess peer, std::string requirement, PeerVerifier verifier,
    std::shared_ptr<dispatch::Queue> queue, Verdict onVerdict)
{
    auto gate = std::make_unique<PeerGate>();
    dispatch::globalQueue(dispatch::QualityOfService::standard)
        ->async([cancelled = gate->m_cancelled, peer = std::move(peer), requirement = std::move(requirement),
                    verifier = std::move(verifier), queue = std::move(queue), onVerdict = std::move(onVerdict)]() mutable {
            bool passed = !cancelled->load() && verifier && verifier(peer, requirement);
            // The peer's descriptors are of no more use to anyone: closed here, now.
            peer = PeerProcess();
            queue->async([cancelled, passed, onVerdict = std::move(onVerdict)] {
                if (!cancelled->load())
                    onVerdict(passed);
            });
        });
    return gate;
}

PeerGate::~PeerGate()
{
    m_cancelled->store(true);
}

} // namespace kestrow::ipc
