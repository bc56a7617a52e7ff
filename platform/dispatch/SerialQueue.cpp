#include "platform/dispatch/SerialQueue.hpp"

#include "platform/dispatch/QueueThread.hpp"
#include "platform/dispatch/RealtimeScheduling.hpp"
#include "platform/memory/RoomKeepingQueue.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace kestrow::dispatch {

// Shared with the work the queue has handed to its loop, so that a queue dropped from its own
// work stays whole until that work returns.
struct SerialQueue::State : std::enable_shared_from_this<State> {
    explicit State(std::shared_ptr<EventLoop> loop) : loop(std::move(loop)) {}

    void drain();
    void moveDue();
    void scheduleLocked(std::unique_lock<std::mutex>& lock);

    const std::shared_ptr<EventLoop> loop;

    std::mutex mutex; // guards the members up to closed
    RoomKeepingQueue<Work> ready; // keeps its room: handing work over costs no allocation
    DelayedWorkQueue delayed;
    uint64_t sequence = 0;
    std::vector<int> watched;
    bool drainPosted = false; // a drain is on the loop or running; it takes whatever is ready
    std::atomic<bool> closed { false };

    // Loop thread only: true while this queue's work or handler runs.
    bool running = false;
};

namespace {

thread_local const SerialQueue::State* t_currentQueue = nullptr;

// Marks a queue as the one whose work runs on this thread, and restores the previous one: a loop
// served re-entrantly runs other queues' work inside this one's.
class RunningScope {
public:
    explicit RunningScope(SerialQueue::State& state)
        : m_state(state)
        , m_previous(std::exchange(t_currentQueue, &state))
    {
        m_state.running = true;
    }
    ~RunningScope()
    {
        m_state.running = false;
        t_currentQueue = m_previous;
    }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

private:
    SerialQueue::State& m_state;
    const SerialQueue::State* m_previous;
};

} // namespace

void SerialQueue::State::scheduleLocked(std::unique_lock<std::mutex>& lock)
{
    if (drainPosted || ready.empty())
        return;
    drainPosted = true;
    lock.unlock();
    loop->post([self = shared_from_this()] { self->drain(); });
}

void SerialQueue::State::drain()
{
    std::unique_lock lock(mutex);
    // Only what is ready now: work this queue keeps adding to itself waits behind the loop's other
    // work instead of starving it.
    size_t budget = ready.size();
    lock.unlock();
    {
        RunningScope scope(*this);
        while (budget-- > 0 && !closed.load()) {
            Work work;
            {
                std::lock_guard itemLock(mutex);
                if (ready.empty())
                    break;
                work = std::move(ready.front());
                ready.pop_front();
            }
            work();
            work = nullptr; // its captures go while the queue is still current
            if (loop->yieldRequested())
                break; // stop() asked the loop to return: the rest waits for it to be served again
        }
    }
    lock.lock();
    drainPosted = false;
    if (!closed.load())
        scheduleLocked(lock);
}

void SerialQueue::State::moveDue()
{
    std::unique_lock lock(mutex);
    auto now = EventLoop::Clock::now();
    while (!delayed.empty() && delayed.top().deadline <= now) {
        ready.push_back(std::move(delayed.top().work));
        delayed.pop();
    }
    scheduleLocked(lock);
}

std::expected<std::shared_ptr<SerialQueue>, Error> SerialQueue::create(const std::string& label, Priority priority)
{
    auto loop = EventLoop::create();
    if (!loop)
        return std::unexpected(loop.error());
    auto started = startQueueThread(label, ThreadLifetime::endsWithQueue, [loop = *loop, priority] {
        if (priority == Priority::frames)
            makeCurrentThreadRealtime();
        loop->run();
    });
    if (!started)
        return std::unexpected(started.error());
    return std::make_shared<SerialQueue>(ConstructionKey(), std::move(*loop), LoopOwnership::own);
}

std::shared_ptr<SerialQueue> SerialQueue::createOnLoop(std::shared_ptr<EventLoop> loop)
{
    return std::make_shared<SerialQueue>(ConstructionKey(), std::move(loop), LoopOwnership::shared);
}

SerialQueue::SerialQueue(ConstructionKey, std::shared_ptr<EventLoop> loop, LoopOwnership ownership)
    : m_loop(loop)
    , m_ownership(ownership)
    , m_state(std::make_shared<State>(std::move(loop)))
{
}

SerialQueue::~SerialQueue()
{
    close();
}

void SerialQueue::async(Work work)
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->closed.load())
        return; // work is destroyed after the lock is released
    m_state->ready.push_back(std::move(work));
    m_state->scheduleLocked(lock);
}

void SerialQueue::asyncAfter(Duration delay, Work work)
{
    delay = std::max(delay, Duration::zero());
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed.load())
            return;
        m_state->delayed.push(DelayedWork { EventLoop::Clock::now() + delay, m_state->sequence++, std::move(work) });
    }
    // The loop keeps only a reminder: a closed queue's delayed work is released at once, not at
    // its deadline. The loop's deadline is taken after ours, so the work is due when it fires.
    m_loop->postAfter(delay, [weak = std::weak_ptr<State>(m_state)] {
        if (auto state = weak.lock())
            state->moveDue();
    });
}

bool SerialQueue::isCurrent() const
{
    // A queue alone on its loop is current whenever the loop is, also in the handlers a layer
    // above registered on the loop directly.
    if (m_ownership == LoopOwnership::own)
        return m_loop->isCurrent();
    return t_currentQueue == m_state.get();
}

std::expected<void, Error> SerialQueue::watch(int fd, uint32_t events, EventLoop::FdHandler handler)
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed.load())
        return std::unexpected(Error::withCode("watch", ECANCELED));
    auto watched = m_loop->watch(fd, events, [weak = std::weak_ptr<State>(m_state), handler = std::move(handler)](uint32_t ready) {
        auto state = weak.lock();
        if (!state || state->closed.load() || state->running)
            return;
        RunningScope scope(*state);
        handler(ready);
    });
    if (watched)
        m_state->watched.push_back(fd);
    return watched;
}

void SerialQueue::setEvents(int fd, uint32_t events)
{
    m_loop->setEvents(fd, events);
}

void SerialQueue::unwatch(int fd)
{
    {
        std::lock_guard lock(m_state->mutex);
        std::erase(m_state->watched, fd);
    }
    m_loop->unwatch(fd);
}

void SerialQueue::close()
{
    RoomKeepingQueue<Work> ready;
    DelayedWorkQueue delayed;
    std::vector<int> watched;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed.exchange(true))
            return;
        std::swap(ready, m_state->ready);
        delayed.swap(m_state->delayed);
        watched.swap(m_state->watched);
    }
    for (int fd : watched)
        m_loop->unwatch(fd);
    if (m_ownership == LoopOwnership::own)
        m_loop->close(); // its thread ends now
    // The dropped work's captures are destroyed here, outside the lock: they may submit again.
}

} // namespace kestrow::dispatch
