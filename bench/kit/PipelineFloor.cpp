// What the publish path's structure costs on this machine with none of our code in it: the same
// threads, processes, sockets and wake-ups as a BridgeOutput frame through the service to a
// frame-sharing client, each doing nothing but its system calls. Run it next to
// kestrow_kit_latency_bench to see how much of that benchmark's figures our code adds.
//
//   producer, application thread   marks the frame busy, hands it to the device thread (a
//                                  condition variable, like the Vulkan device's completion thread)
//   producer, device thread        sends the publish request (AF_UNIX stream)
//   service                        epoll, reads the request, sends the frame message to the
//                                  receiver (AF_UNIX seqpacket), then the reply
//   receiver                       epoll, reads the frame message: the latency ends here
//   producer, connection thread    epoll, reads the reply, clears busy
//
// The request carries CLOCK_MONOTONIC of the moment the application thread hands the frame over,
// and the service forwards it, so every latency is exact. Pacings as in the latency benchmark:
// lockstep (the next frame once the receiver has seen this one) and free (once the reply has
// come). CPU per frame is each thread's own CPU time over the measured frames; the application
// thread's waiting is left out, like the producer's polling in the latency benchmark.
//
// --no-device-thread sends the request from the application thread itself, as the CPU device's
// commit does: what the hand-over to the device's thread costs.
//
// Usage: kestrow_pipeline_floor_bench [--frames N] [--warmup N] [--no-device-thread]

#include "platform/system/OwnedFd.hpp"
#include "platform/system/System.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <mutex>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kestrow;

namespace {

uint64_t clockNs(clockid_t clock)
{
    timespec now {};
    ::clock_gettime(clock, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

uint64_t monotonicNs() { return clockNs(CLOCK_MONOTONIC); }
uint64_t threadCpuNs() { return clockNs(CLOCK_THREAD_CPUTIME_ID); }

// An epoll set watching one socket for input: the shape of every loop on the path.
class InputWaiter {
public:
    explicit InputWaiter(int fd)
        : m_epoll(system::epollCreate().value())
    {
        epoll_event event {};
        event.events = EPOLLIN;
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &event);
    }
    void wait()
    {
        epoll_event events[4];
        while (::epoll_wait(m_epoll.get(), events, 4, -1) < 0 && errno == EINTR) { }
    }

private:
    OwnedFd m_epoll;
};

bool sendBytes(int fd, const void* bytes, size_t size)
{
    return ::send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

ssize_t receiveBytes(int fd, void* bytes, size_t size)
{
    return ::recv(fd, bytes, size, MSG_DONTWAIT);
}

// Frame messages: the request's, the forwarded one's and the reply's sizes as on the real path.
struct Message {
    uint64_t sequence;
    uint64_t stampNs;
    std::byte padding[49];
};

struct Figures {
    double latencyMedianUs = 0;
    double latencyP99Us = 0;
    double cpuUs = 0;
};

void writeFigures(int fd, const Figures& figures)
{
    (void)system::writeAll(fd, std::as_bytes(std::span(&figures, 1)));
}

Figures readFigures(int fd)
{
    Figures figures;
    (void)system::read(fd, std::as_writable_bytes(std::span(&figures, 1)));
    return figures;
}

// Serves one socket the way every loop on the path does (epoll, then one read) until the peer hangs
// up, calling onMessage(message, measured) for each. Returns this thread's CPU time in µs per
// measured message (those after the first warmup).
template<typename OnMessage>
double serveUntilHangUp(int fd, uint64_t warmup, OnMessage&& onMessage)
{
    InputWaiter waiter(fd);
    Message message {};
    uint64_t seen = 0;
    uint64_t cpuStart = 0;
    for (;;) {
        waiter.wait();
        if (receiveBytes(fd, &message, sizeof message) <= 0)
            break;
        if (++seen == warmup)
            cpuStart = threadCpuNs();
        onMessage(message, seen > warmup);
    }
    return seen > warmup ? double(threadCpuNs() - cpuStart) / 1e3 / double(seen - warmup) : 0;
}

void runService(int client, int receiver, int results, uint64_t warmup)
{
    double cpuUs = serveUntilHangUp(client, warmup, [&](const Message& message, bool) {
        sendBytes(receiver, &message, 40);
        sendBytes(client, &message, 26);
    });
    writeFigures(results, Figures { 0, 0, cpuUs });
}

void runReceiver(int service, int acknowledgements, int results, uint64_t warmup, bool lockstep)
{
    std::vector<double> latencies;
    double cpuUs = serveUntilHangUp(service, warmup, [&](const Message& message, bool measured) {
        uint64_t now = monotonicNs();
        if (measured)
            latencies.push_back(double(now - message.stampNs) / 1e3);
        if (lockstep)
            (void)!::write(acknowledgements, "a", 1);
    });
    Figures figures { 0, 0, cpuUs };
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        figures.latencyMedianUs = latencies[latencies.size() / 2];
        figures.latencyP99Us = latencies[latencies.size() * 99 / 100];
    }
    writeFigures(results, figures);
}

struct Run {
    Figures receiver;
    double producerUs;
    double serviceUs;
};

Run runOnce(bool lockstep, bool deviceThread, uint64_t frames, uint64_t warmup)
{
    auto toService = system::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0).value();
    auto toReceiver = system::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0).value();
    int acknowledgementPipe[2], serviceResults[2], receiverResults[2];
    if (::pipe2(acknowledgementPipe, O_CLOEXEC) < 0 || ::pipe2(serviceResults, O_CLOEXEC) < 0 || ::pipe2(receiverResults, O_CLOEXEC) < 0)
        std::exit(1);
    OwnedFd acknowledgementsIn(acknowledgementPipe[0]), acknowledgementsOut(acknowledgementPipe[1]);
    OwnedFd serviceResultsIn(serviceResults[0]), serviceResultsOut(serviceResults[1]);
    OwnedFd receiverResultsIn(receiverResults[0]), receiverResultsOut(receiverResults[1]);

    pid_t service = ::fork();
    if (service == 0) {
        runService(toService.second.get(), toReceiver.first.get(), serviceResultsOut.get(), warmup);
        ::_exit(0);
    }
    pid_t receiver = ::fork();
    if (receiver == 0) {
        // Only the service may hold the other end, so that its exit ends this loop.
        toReceiver.first.reset();
        runReceiver(toReceiver.second.get(), acknowledgementsOut.get(), receiverResultsOut.get(), warmup, lockstep);
        ::_exit(0);
    }
    toService.second.reset();
    toReceiver = {};

    int connection = toService.first.get();
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Message> jobs;
    bool stopping = false;
    std::atomic<bool> busy { false };
    std::atomic<uint64_t> threadsCpuNs { 0 };
    auto measured = [&](uint64_t sequence) { return sequence >= warmup; };

    std::thread device([&] {
        uint64_t cpuStart = 0;
        for (;;) {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty())
                break;
            Message message = jobs.back();
            jobs.clear();
            lock.unlock();
            if (message.sequence == warmup)
                cpuStart = threadCpuNs();
            sendBytes(connection, &message, 65);
        }
        threadsCpuNs += threadCpuNs() - cpuStart;
    });
    std::thread replies([&] {
        double cpuUs = serveUntilHangUp(connection, warmup, [&](const Message&, bool) { busy = false; });
        threadsCpuNs += uint64_t(cpuUs * 1e3 * double(frames));
    });

    uint64_t ownNs = 0;
    for (uint64_t sequence = 0; sequence < frames + warmup; ++sequence) {
        while (busy.load())
            std::this_thread::yield();
        uint64_t start = threadCpuNs();
        busy = true;
        if (deviceThread) {
            {
                std::lock_guard lock(mutex);
                jobs.push_back(Message { sequence, monotonicNs(), {} });
            }
            wake.notify_one();
        } else {
            Message message { sequence, monotonicNs(), {} };
            sendBytes(connection, &message, 65);
        }
        if (measured(sequence))
            ownNs += threadCpuNs() - start;
        if (lockstep) {
            char acknowledgement;
            (void)!::read(acknowledgementsIn.get(), &acknowledgement, 1);
        }
    }
    while (busy.load())
        std::this_thread::yield();
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    device.join();
    ::shutdown(connection, SHUT_RDWR);
    replies.join();
    ::waitpid(service, nullptr, 0);
    ::waitpid(receiver, nullptr, 0);

    Run run;
    run.serviceUs = readFigures(serviceResultsIn.get()).cpuUs;
    run.receiver = readFigures(receiverResultsIn.get());
    run.producerUs = double(ownNs + threadsCpuNs.load()) / 1e3 / double(frames);
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t frames = 20000;
    uint64_t warmup = 1000;
    bool deviceThread = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--no-device-thread")
            deviceThread = false;
        else if (i + 1 == argc)
            break;
        else if (option == "--frames")
            frames = std::strtoull(argv[++i], nullptr, 10);
        else if (option == "--warmup")
            warmup = std::strtoull(argv[++i], nullptr, 10);
    }
    if (frames == 0 || warmup == 0) {
        std::fprintf(stderr, "usage: %s [--frames N] [--warmup N] [--no-device-thread] (N at least 1)\n", argv[0]);
        return 2;
    }
    for (bool lockstep : { true, false }) {
        auto run = runOnce(lockstep, deviceThread, frames, warmup);
        std::printf("floor %-8s latency med %6.1f p99 %7.1f µs  CPU/frame producer %5.1f receiver %5.1f service %5.1f total %6.1f µs\n",
            lockstep ? "lockstep" : "free", run.receiver.latencyMedianUs, run.receiver.latencyP99Us, run.producerUs,
            run.receiver.cpuUs, run.serviceUs, run.producerUs + run.receiver.cpuUs + run.serviceUs);
    }
    return 0;
}
