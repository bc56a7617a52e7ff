#pragma once

// One peer's code-signature check, in flight: owned by the connection it decides about.
//
// start() hands the peer (its pidfd and opened program) and the requirement to the verifier on a
// global queue, and brings the verdict back to the connection's queue, where onVerdict runs once.
// Dropping the gate cancels it: a verdict that comes back afterwards is dropped unseen. The check
// itself is not interrupted; the peer's descriptors are closed by whichever of the two, the
// check or the queue's delivery, lets go of them last, and nothing of the connection is held
// meanwhile (onVerdict should capture the connection weakly). So a connection that ends during
// its peer's check just drops the gate and closes its queue at once.
//
// Queue: start, the destructor and onVerdict run on the connection's queue.

#include "platform/dispatch/Queue.hpp"
#include "platform/ipc/PeerRequirement.hpp"

#include <atomic>
#include <memory>

namespace kestrow::ipc {

class PeerGate {
public:
    using Verdict = std::function<void(bool passed)>;

    static std::unique_ptr<PeerGate> start(PeerProcess peer, std::string requirement, PeerVerifier verifier,
        std::shared_ptr<dispatch::Queue> queue, Verdict onVerdict);

    ~PeerGate();
    PeerGate(const PeerGate&) = delete;
    PeerGate& operator=(const PeerGate&) = delete;

    // Use start().
    PeerGate() = default;

private:
    std::shared_ptr<std::atomic<bool>> m_cancelled = std::make_shared<std::atomic<bool>>(false);
};

} // namespace kestrow::ipc
