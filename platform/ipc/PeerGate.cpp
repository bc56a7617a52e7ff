#include "platform/ipc/PeerGate.hpp"

#include "platform/ipc/Limits.hpp"
#include "platform/system/NeverDestroyed.hpp"

#include <deque>
#include <map>
#include <optional>

namespace kestrow::ipc {

namespace {

// The checks of each user's peers: how many run, and those waiting for a turn.
class CheckTurns {
public:
    static CheckTurns& shared()
    {
        static system::NeverDestroyed<CheckTurns> turns;
        return turns.get();
    }

    void submit(uid_t user, std::shared_ptr<dispatch::Queue> queue, std::function<void()> check)
    {
        {
            std::lock_guard lock(m_mutex);
            auto& turns = m_users[user];
            if (turns.running >= maxConcurrentChecksPerUser) {
                turns.waiting.push_back(Waiting { std::move(queue), std::move(check) });
                return;
            }
            ++turns.running;
        }
        run(user, std::move(queue), std::move(check));
    }

private:
    struct Waiting {
        std::shared_ptr<dispatch::Queue> queue;
        std::function<void()> check;
    };
    struct Turns {
        size_t running = 0;
        std::deque<Waiting> waiting;
    };

    // A running check's turn, given back when its work is done or dropped unrun (a queue that
    // closes drops what it holds): either way the next check of the user gets it.
    class Turn {
    public:
        Turn(CheckTurns& turns, uid_t user) : m_turns(turns), m_user(user) { }
        ~Turn() { m_turns.passOn(m_user); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        CheckTurns& m_turns;
        uid_t m_user;
    };

    void run(uid_t user, std::shared_ptr<dispatch::Queue> queue, std::function<void()> check)
    {
        queue->async([turn = std::make_shared<Turn>(*this, user), check = std::move(check)] { check(); });
    }

    void passOn(uid_t user)
    {
        std::optional<Waiting> next;
        {
            std::lock_guard lock(m_mutex);
            auto entry = m_users.find(user);
            if (!entry->second.waiting.empty()) {
                next = std::move(entry->second.waiting.front());
                entry->second.waiting.pop_front();
            } else if (--entry->second.running == 0) {
                m_users.erase(entry);
            }
        }
        if (next)
            run(user, std::move(next->queue), std::move(next->check));
    }

    std::mutex m_mutex;
    std::map<uid_t, Turns> m_users;
};

} // namespace

std::unique_ptr<PeerGate> PeerGate::start(PeerProcess peer, std::string requirement, PeerVerifier verifier,
    std::shared_ptr<dispatch::Queue> queue, Verdict onVerdict, std::shared_ptr<dispatch::Queue> checkQueue)
{
    auto gate = std::make_unique<PeerGate>(ConstructionKey());
    uid_t user = peer.uid;
    gate->m_shared->waiting.emplace(Waiting { std::move(peer), std::move(queue), std::move(onVerdict) });
    if (!checkQueue)
        checkQueue = dispatch::globalQueue(dispatch::QualityOfService::standard);
    CheckTurns::shared().submit(user, std::move(checkQueue), [shared = gate->m_shared, requirement = std::move(requirement), verifier = std::move(verifier)] {
        std::optional<Waiting> waiting;
        {
            std::lock_guard lock(shared->waitingMutex);
            waiting.swap(shared->waiting);
        }
        if (!waiting)
            return; // dropped before its turn, with all it held
        bool passed = !shared->stop.stop_requested() && verifier && verifier(waiting->peer, requirement, shared->stop.get_token());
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
            if (!shared->stop.stop_requested())
                onVerdict(passed);
        });
        target.reset();
        waiting.reset();
    });
    return gate;
}

PeerGate::~PeerGate()
{
    m_shared->stop.request_stop();
    std::optional<Waiting> unchecked;
    std::lock_guard lock(m_shared->waitingMutex);
    unchecked.swap(m_shared->waiting);
}

} // namespace kestrow::ipc
