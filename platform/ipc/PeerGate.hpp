#pragma once

// One peer's code-signature check, in flight: owned by the connection it decides about.
//
// start() hands the peer (its pidfd and opened program) and the requirement to the verifier on
// checkQueue (a global queue unless given), and brings the verdict back to the connection's queue,
// where onVerdict runs once. Dropping the gate cancels it: a verdict that comes back afterwards is
// dropped unseen. A check that has not started yet never starts, and the peer's descriptors are
// closed as the gate drops: a crowd of connections ended while their checks wait behind others
// must not keep theirs open. A check that has started is asked to stop (its stop token), and
// closes the peer's descriptors when it returns; it holds nothing of the connection meanwhile
// (onVerdict should capture the connection weakly). So a connection that ends during its peer's
// check just drops the gate and closes its queue at once. The check lets go of the queue before
// the verdict can run, and of the peer's pidfd last, so that once the verdict has run, or the
// pidfd is closed, nothing of the connection's is left on its thread.
//
// At most maxConcurrentChecksPerUser checks of one user's peers run at once; the rest wait in
// order of arrival, holding no thread. Checks are cheap unless a program signed for the team
// needs hashing, so a crowd of strangers waits only moments, and cannot take every thread of
// the global queue.
//
// Queue: start, the destructor and onVerdict run on the connection's queue.

#include "platform/dispatch/Queue.hpp"
#include "platform/ipc/PeerRequirement.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kestrow::ipc {

class PeerGate {
    struct ConstructionKey { };

public:
    using Verdict = std::function<void(bool passed)>;

    static std::unique_ptr<PeerGate> start(PeerProcess peer, std::string requirement, PeerVerifier verifier,
        std::shared_ptr<dispatch::Queue> queue, Verdict onVerdict, std::shared_ptr<dispatch::Queue> checkQueue = nullptr);

    ~PeerGate();
    PeerGate(const PeerGate&) = delete;
    PeerGate& operator=(const PeerGate&) = delete;

    explicit PeerGate(ConstructionKey) { }

private:
    struct Waiting {
        PeerProcess peer;
        std::shared_ptr<dispatch::Queue> queue;
        Verdict onVerdict;
    };
    struct Shared {
        std::stop_source stop; // requested as the gate drops: the check is cancelled
        std::mutex handOff; // held by the check's thread while it hands its verdict over
        std::mutex waitingMutex; // guards waiting
        std::optional<Waiting> waiting; // until the check starts or the gate drops
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

} // namespace kestrow::ipc
