#include "platform/ipc/PeerGate.hpp"

namespace kestrow::ipc {

std::unique_ptr<PeerGate> PeerGate::start(PeerProcess peer, std::string requirement, PeerVerifier verifier,
    std::shared_ptr<dispatch::Queue> queue, Verdict onVerdict, std::shared_ptr<dispatch::Queue> checkQueue)
{
    auto gate = std::make_unique<PeerGate>(ConstructionKey());
    gate->m_shared->waiting.emplace(Waiting { std::move(peer), std::move(queue), std::move(onVerdict) });
    if (!checkQueue)
        checkQueue = dispatch::globalQueue(dispatch::QualityOfService::standard);
    checkQueue->async([shared = gate->m_shared, requirement = std::move(requirement), verifier = std::move(verifier)] {
        std::optional<Waiting> waiting;
        {
            std::lock_guard lock(shared->waitingMutex);
            waiting.swap(shared->waiting);
        }
        if (!waiting)
            return; // dropped before its turn, with all it held
        bool passed = !shared->cancelled.load() && verifier && verifier(waiting->peer, requirement);
        // Everything is let go of under the lock, which the verdict takes before it runs: once
        // the verdict has ended the connection and closed its queue, this thread holds nothing
        // of the connection's (the queue's descriptors, the peer's). The peer's pidfd goes last,
        // so its closing says the same when no verdict comes.
        std::lock_guard lock(shared->handOff);
        auto target = std::move(waiting->queue);
        target->async([shared, passed, onVerdict = std::move(waiting->onVerdict)] {
            {
                std::lock_guard handedOff(shared->handOff);
            }
            if (!shared->cancelled.load())
                onVerdict(passed);
        });
        target.reset();
        waiting.reset();
    });
    return gate;
}

PeerGate::~PeerGate()
{
    m_shared->cancelled.store(true);
    std::optional<Waiting> unchecked;
    std::lock_guard lock(m_shared->waitingMutex);
    unchecked.swap(m_shared->waiting);
}

} // namespace kestrow::ipc
