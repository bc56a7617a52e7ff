// What waking N receivers per frame costs, two ways, for choosing how a ring wakes its receivers:
//   eventfd: the ring's way. The publisher writes 1 to an eventfd once; each receiver waits in
//            epoll_wait on an epoll set of its own, where the eventfd is edge-triggered.
//   futex:   a 32-bit word in shared memory (a memfd mapped MAP_SHARED, as a control block is).
//            The publisher adds 1 to it and calls FUTEX_WAKE once for all; each receiver waits in
//            FUTEX_WAIT (not private: waiters in other processes must be found too).
// N = 1 and 8 receivers, each a thread blocked in its wait between frames, and N = 0 for the
// call alone, with no one to wake. Per frame:
//   wake_cpu_ns     the publisher's CPU time in the wake call (thread CPU clock, the clock's own
//                   cost taken off), median; wake_wall_ns the same call's wall time, median
//   lat_med_us, lat_p99_us   from just before the wake call until a receiver runs again, over
//                   every receiver of every frame
//   last_med_us     the same for the last receiver of each frame, median
// The publisher waits for every receiver to have woken before the next frame, so no wake is
// coalesced with another.

#include "platform/system/OwnedFd.hpp"

#include "bench/Percentile.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrow::framesharing {
namespace {

using bench::median;
using bench::percentile;

constexpr int64_t frames = 20'000;

int64_t nowNs()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

int64_t threadCpuNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A way of waking: wake() is the publisher's call, waitForWake(receiver) a receiver's.
class EventFdWake {
public:
    explicit EventFdWake(int receivers) : m_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        for (int i = 0; i < receivers; ++i) {
            m_epolls.emplace_back(::epoll_create1(EPOLL_CLOEXEC));
            // A descriptor of its own for each receiver, as each gets one over its socket.
            m_fds.emplace_back(::dup(m_event.get()));
            epoll_event event {};
            event.events = EPOLLIN | EPOLLET;
            if (::epoll_ctl(m_epolls.back().get(), EPOLL_CTL_ADD, m_fds.back().get(), &event) < 0)
                std::abort();
        }
    }
    void wake()
    {
        uint64_t one = 1;
        if (::write(m_event.get(), &one, sizeof one) != sizeof one)
            std::abort();
    }
    void waitForWake(int receiver)
    {
        epoll_event event {};
        while (::epoll_wait(m_epolls[size_t(receiver)].get(), &event, 1, -1) != 1) { }
    }

private:
    OwnedFd m_event;
    std::vector<OwnedFd> m_epolls;
    std::vector<OwnedFd> m_fds;
};

class FutexWake {
public:
    explicit FutexWake(int receivers) : m_seen(size_t(receivers), 0)
    {
        OwnedFd memory(::memfd_create("kestrow-bench-futex", MFD_CLOEXEC));
        if (::ftruncate(memory.get(), 4096) < 0)
            std::abort();
        void* address = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
        if (address == MAP_FAILED)
            std::abort();
        m_word = static_cast<std::atomic<uint32_t>*>(address);
    }
    ~FutexWake() { ::munmap(m_word, 4096); }
    void wake()
    {
        m_word->fetch_add(1, std::memory_order_release);
        ::syscall(SYS_futex, m_word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
    void waitForWake(int receiver)
    {
        auto& seen = m_seen[size_t(receiver)];
        for (;;) {
            uint32_t value = m_word->load(std::memory_order_acquire);
            if (value != seen) {
                seen = value;
                return;
            }
            ::syscall(SYS_futex, m_word, FUTEX_WAIT, value, nullptr, nullptr, 0);
        }
    }

private:
    std::atomic<uint32_t>* m_word = nullptr;
    std::vector<uint32_t> m_seen; // each receiver's own, touched by it alone
};

template<typename Wake>
void wakeReceivers(benchmark::State& state)
{
    int receivers = int(state.range(0));
    Wake wake(receivers);
    std::atomic<int64_t> wakeStart = 0;
    std::atomic<int> woken = 0;
    std::atomic<bool> stopping = false;
    std::vector<std::vector<double>> latencies(static_cast<size_t>(receivers));
    std::vector<std::jthread> threads;
    for (int receiver = 0; receiver < receivers; ++receiver) {
        latencies[size_t(receiver)].reserve(size_t(frames));
        threads.emplace_back([&, receiver] {
            for (;;) {
                wake.waitForWake(receiver);
                int64_t now = nowNs();
                if (stopping.load())
                    return;
                latencies[size_t(receiver)].push_back(double(now - wakeStart.load()) / 1000.0);
                if (woken.fetch_add(1) + 1 == receivers)
                    woken.notify_one();
            }
        });
    }

    // What reading the thread CPU clock twice costs, to take it off each reading of the wake.
    std::vector<double> clockCost;
    for (int i = 0; i < 1000; ++i) {
        int64_t before = threadCpuNs();
        clockCost.push_back(double(threadCpuNs() - before));
    }
    double clockOverhead = median(clockCost);

    std::vector<double> wakeCpu;
    std::vector<double> wakeWall;
    wakeCpu.reserve(size_t(frames));
    wakeWall.reserve(size_t(frames));
    int64_t publisherCpuBefore = threadCpuNs();
    for (auto _ : state) {
        woken.store(0);
        // The CPU clock outside the wall clock: reading it is a system call of its own.
        int64_t cpuBefore = threadCpuNs();
        int64_t start = nowNs();
        wakeStart.store(start);
        wake.wake();
        int64_t end = nowNs();
        int64_t cpuAfter = threadCpuNs();
        wakeWall.push_back(double(end - start));
        wakeCpu.push_back(double(cpuAfter - cpuBefore) - clockOverhead);
        for (int seen = woken.load(); seen < receivers; seen = woken.load())
            woken.wait(seen);
    }
    double publisherCpu = double(threadCpuNs() - publisherCpuBefore);
    stopping.store(true);
    wake.wake();
    threads.clear();

    std::vector<double> all;
    std::vector<double> last(size_t(frames), 0);
    for (const auto& mine : latencies) {
        all.insert(all.end(), mine.begin(), mine.end());
        for (size_t frame = 0; frame < mine.size() && frame < last.size(); ++frame)
            last[frame] = std::max(last[frame], mine[frame]);
    }
    state.counters["wake_cpu_ns"] = median(wakeCpu);
    state.counters["wake_wall_ns"] = median(wakeWall);
    state.counters["pub_cpu_us_per_frame"] = publisherCpu / 1000.0 / double(state.iterations());
    state.counters["lat_med_us"] = median(all);
    state.counters["lat_p99_us"] = percentile(all, 99);
    state.counters["last_med_us"] = median(last);
}

BENCHMARK(wakeReceivers<EventFdWake>)->Name("eventfdWake")->Arg(0)->Arg(1)->Arg(8)->Iterations(frames)->UseRealTime();
BENCHMARK(wakeReceivers<FutexWake>)->Name("futexWake")->Arg(0)->Arg(1)->Arg(8)->Iterations(frames)->UseRealTime();

} // namespace
} // namespace kestrow::framesharing
