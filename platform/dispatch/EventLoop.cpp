#include "platform/dispatch/EventLoop.hpp"

#include "platform/system/System.hpp"

#include <cerrno>
#include <iterator>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace kestrow::dispatch {

namespace {

// epoll data for the loop's own descriptors; watched descriptors use (generation << 32 | fd), and
// generations start at 1, so these never collide with them.
constexpr uint64_t wakeToken = 0xffff'fffe;
constexpr uint64_t timerToken = 0xffff'ffff;

thread_local const EventLoop* t_currentLoop = nullptr;

// Marks the loop as current for the calling thread while it serves, and restores the previous one
// (a loop served from inside another loop's work, as drainMain can be).
class CurrentLoopScope {
public:
    explicit CurrentLoopScope(const EventLoop* loop) : m_previous(std::exchange(t_currentLoop, loop)) {}
    ~CurrentLoopScope() { t_currentLoop = m_previous; }
    CurrentLoopScope(const CurrentLoopScope&) = delete;
    CurrentLoopScope& operator=(const CurrentLoopScope&) = delete;

private:
    const EventLoop* m_previous;
};

} // namespace

std::expected<std::shared_ptr<EventLoop>, Error> EventLoop::create()
{
    auto epoll = system::epollCreate();
    if (!epoll)
        return std::unexpected(epoll.error());
    auto wake = system::eventfd(0, EFD_NONBLOCK);
    if (!wake)
        return std::unexpected(wake.error());
    auto timer = system::timerfd(CLOCK_MONOTONIC, TFD_NONBLOCK);
    if (!timer)
        return std::unexpected(timer.error());
    for (auto [fd, token] : { std::pair { wake->get(), wakeToken }, std::pair { timer->get(), timerToken } }) {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = token;
        if (::epoll_ctl(epoll->get(), EPOLL_CTL_ADD, fd, &event) < 0)
            return std::unexpected(Error::fromErrno("epoll_ctl"));
    }
    return std::make_shared<EventLoop>(ConstructionKey(), std::move(*epoll), std::move(*wake), std::move(*timer));
}

EventLoop::EventLoop(ConstructionKey, OwnedFd epoll, OwnedFd wake, OwnedFd timer)
    : m_epoll(std::move(epoll))
    , m_wake(std::move(wake))
    , m_timer(std::move(timer))
{
}

EventLoop::~EventLoop()
{
    close();
}

void EventLoop::post(Work work)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed.load())
            return; // work is destroyed after the lock is released
        bool wasEmpty = m_posted.empty();
        m_posted.push_back(std::move(work));
        if (!wasEmpty)
            return; // a wake-up is already pending for the earlier item
        // The serving thread itself looks at the posted work before it waits again (serve), so
        // work it hands to another queue on this loop costs no wake-up.
        if (isCurrent())
            return;
    }
    wake();
}

void EventLoop::wake()
{
    uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(m_wake.get(), &one, sizeof one);
}

bool EventLoop::hasPostedWork()
{
    std::lock_guard lock(m_mutex);
    return !m_posted.empty();
}

void EventLoop::postAfter(Clock::duration delay, Work work)
{
    std::lock_guard lock(m_mutex);
    if (m_closed.load())
        return;
    auto deadline = Clock::now() + std::max(delay, Clock::duration::zero());
    bool earliest = m_delayed.empty() || deadline < m_delayed.top().deadline;
    m_delayed.push(DelayedWork { deadline, m_sequence++, std::move(work) });
    if (earliest)
        armTimerLocked();
}

void EventLoop::armTimerLocked()
{
    itimerspec expiry {};
    if (!m_delayed.empty()) {
        auto since = m_delayed.top().deadline.time_since_epoch();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
        expiry.it_value.tv_sec = seconds.count();
        expiry.it_value.tv_nsec = nanoseconds.count();
        // A zero it_value would disarm the timer; a deadline at the clock's origin is long past.
        if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0)
            expiry.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(m_timer.get(), TFD_TIMER_ABSTIME, &expiry, nullptr);
}

std::expected<void, Error> EventLoop::watch(int fd, uint32_t events, FdHandler handler)
{
    std::lock_guard lock(m_mutex);
    uint32_t generation = ++m_generation;
    if (generation == 0)
        generation = ++m_generation;
    epoll_event event {};
    event.events = events;
    event.data.u64 = (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &event) < 0)
        return std::unexpected(Error::fromErrno("epoll_ctl"));
    m_watchers[fd] = Watcher { generation, std::make_shared<FdHandler>(std::move(handler)) };
    return {};
}

void EventLoop::setEvents(int fd, uint32_t events)
{
    std::lock_guard lock(m_mutex);
    auto it = m_watchers.find(fd);
    if (it == m_watchers.end())
        return;
    epoll_event event {};
    event.events = events;
    event.data.u64 = (static_cast<uint64_t>(it->second.generation) << 32) | static_cast<uint32_t>(fd);
    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_MOD, fd, &event);
}

void EventLoop::unwatch(int fd)
{
    std::shared_ptr<FdHandler> released;
    std::lock_guard lock(m_mutex);
    auto it = m_watchers.find(fd);
    if (it == m_watchers.end())
        return;
    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    released = std::move(it->second.handler);
    m_watchers.erase(it);
}

void EventLoop::run()
{
    CurrentLoopScope scope(this);
    while (!m_closed.load()) {
        if (m_stopRequested.exchange(false))
            break;
        serve(-1);
    }
    // Work this thread posted without a wake-up waits for whoever serves the loop next.
    if (hasPostedWork())
        wake();
}

void EventLoop::runReady()
{
    CurrentLoopScope scope(this);
    if (!m_closed.load())
        serve(0);
    // A foreign event loop polls pollFd(): make work posted meanwhile from this thread show there.
    if (hasPostedWork())
        wake();
}

void EventLoop::stop()
{
    m_stopRequested.store(true);
    uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(m_wake.get(), &one, sizeof one);
}

void EventLoop::close()
{
    std::vector<Work> posted;
    DelayedWorkQueue delayed;
    std::unordered_map<int, Watcher> watchers;
    {
        std::lock_guard lock(m_mutex);
        m_closed.store(true);
        posted.swap(m_posted);
        delayed.swap(m_delayed);
        watchers.swap(m_watchers);
    }
    uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(m_wake.get(), &one, sizeof one);
    // The dropped work's captures are destroyed here, outside the lock: they may post again.
}

bool EventLoop::isCurrent() const
{
    return t_currentLoop == this;
}

void EventLoop::serve(int timeoutMilliseconds)
{
    // Work posted from this thread wrote no wake-up: do not sleep while it waits.
    if (hasPostedWork())
        timeoutMilliseconds = 0;
    epoll_event events[16];
    int count = system::retryOnEintr([&] { return ::epoll_wait(m_epoll.get(), events, 16, timeoutMilliseconds); });
    for (int i = 0; i < count && !shouldStop(); ++i) {
        uint64_t token = events[i].data.u64;
        if (token == wakeToken) {
            uint64_t value = 0;
            [[maybe_unused]] auto ignored = ::read(m_wake.get(), &value, sizeof value);
            runPosted();
        } else if (token == timerToken) {
            runDue();
        } else {
            int fd = static_cast<int>(token & 0xffff'ffff);
            auto generation = static_cast<uint32_t>(token >> 32);
            std::shared_ptr<FdHandler> handler;
            {
                std::lock_guard lock(m_mutex);
                auto it = m_watchers.find(fd);
                if (it != m_watchers.end() && it->second.generation == generation)
                    handler = it->second.handler;
            }
            if (handler)
                (*handler)(events[i].events);
        }
    }
    // What the handlers above posted from this thread (say a request handed to another queue on
    // this loop) runs now, without a wake-up or another wait.
    if (!shouldStop() && hasPostedWork())
        runPosted();
    runTurnEnd();
}

bool EventLoop::atTurnEnd(Work work)
{
    if (!isCurrent())
        return false;
    m_turnEnd.push_back(std::move(work));
    return true;
}

void EventLoop::runTurnEnd()
{
    // Whatever these register in turn runs too: nothing may wait past the turn. Each item is
    // taken out before it runs, since running it may append; the vector keeps its room for the
    // next turn.
    for (size_t i = 0; i < m_turnEnd.size(); ++i) {
        auto work = std::move(m_turnEnd[i]);
        work();
    }
    m_turnEnd.clear();
}

void EventLoop::runPosted()
{
    // The batch is a member so that its room stays for the next turn: posting and running work
    // costs no allocation in steady state. Work that runs the loop again (nested serving) finds
    // the member taken and drains into a batch of its own.
    bool ownsMember = !m_batchInUse;
    std::vector<Work> nested;
    std::vector<Work>& batch = ownsMember ? m_batch : nested;
    m_batchInUse = true;
    // Whatever way this returns, work not run (the loop closed, or an item threw) is destroyed
    // here, outside the lock, and the member batch is free again.
    struct Done {
        std::vector<Work>& batch;
        bool& inUse;
        bool ownsMember;
        ~Done()
        {
            batch.clear();
            if (ownsMember)
                inUse = false;
        }
    } done { batch, m_batchInUse, ownsMember };
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_posted);
    }
    size_t next = 0;
    while (next < batch.size()) {
        if (shouldStop()) {
            // Keep the rest, in order, ahead of anything posted meanwhile.
            std::lock_guard lock(m_mutex);
            if (m_closed.load())
                break;
            std::vector<Work> rest;
            rest.reserve(batch.size() - next + m_posted.size());
            std::move(batch.begin() + ptrdiff_t(next), batch.end(), std::back_inserter(rest));
            std::move(m_posted.begin(), m_posted.end(), std::back_inserter(rest));
            m_posted.swap(rest);
            uint64_t one = 1;
            [[maybe_unused]] auto rewake = ::write(m_wake.get(), &one, sizeof one);
            next = batch.size();
            break;
        }
        auto work = std::move(batch[next++]);
        work();
    }
}

void EventLoop::runDue()
{
    uint64_t expirations = 0;
    [[maybe_unused]] auto ignored = ::read(m_timer.get(), &expirations, sizeof expirations);
    std::vector<Work> due;
    {
        std::lock_guard lock(m_mutex);
        auto now = Clock::now();
        while (!m_delayed.empty() && m_delayed.top().deadline <= now) {
            due.push_back(std::move(m_delayed.top().work));
            m_delayed.pop();
        }
        armTimerLocked();
    }
    for (size_t i = 0; i < due.size(); ++i) {
        if (shouldStop()) {
            // Not started: put the rest back to run as soon as the loop is served again.
            std::lock_guard lock(m_mutex);
            if (m_closed.load())
                break;
            auto now = Clock::now();
            for (size_t j = i; j < due.size(); ++j)
                m_delayed.push(DelayedWork { now, m_sequence++, std::move(due[j]) });
            armTimerLocked();
            break;
        }
        due[i]();
    }
}

} // namespace kestrow::dispatch
