#include "platform/ipc/PeerGate.hpp"

namespace kestrow::ipc {

std::unique_ptr<PeerGate> PeerGate::start(PeerProcess peer, std::string requirement, PeerVerifier verifier,
    std::shared_ptr<dispatch::Queue> queue, Verdict onVerdict)
{
    auto gate = std::make_unique<PeerGate>();
    dispatch::globalQueue(dispatch::QualityOfService::standard)
        ->async([shared = gate->m_shared, peer = std::move(peer), requirement = std::move(requirement),
                    verifier = std::move(verifier), queue = std::move(queue), onVerdict = std::move(onVerdict)]() mutable {
            bool passed = !shared->cancelled.load() && verifier && verifier(peer, requirement);
            // Everything is let go of under the lock, which the verdict takes before it runs: once
            // the verdict has ended the connection and closed its queue, this thread holds nothing
            // of the connection's (the queue's descriptors, the peer's). The peer's pidfd goes last,
            // so its closing says the same when no verdict comes.
            std::lock_guard lock(shared->handOff);
            auto target = std::move(queue);
            target->async([shared, passed, onVerdict = std::move(onVerdict)] {
                {
                    std::lock_guard handedOff(shared->handOff);
                }
                if (!shared->cancelled.load())
                    onVerdict(passed);
            });
            target.reset();
            peer = PeerProcess();
        });
    return gate;
}

PeerGate::~PeerGate()
{
    m_shared->cancelled.store(true);
}

} // namespace kestrow::ipc
