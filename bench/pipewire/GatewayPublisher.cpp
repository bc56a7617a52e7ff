// The publishing end of the gateway benchmark: a frame server of the given size whose every
// frame carries, in its first 64 bytes, the stamp that the frame-sharing anchors' consumers read
// (magic, width, sequence number, CLOCK_MONOTONIC in ns taken right before publish). It publishes
// at a steady rate; kestrow-pipewire exports it and a PipeWire consumer measures the latency.
//
// It also measures, over frames warmup .. warmup + frames - 1, its own CPU per frame
// (getrusage) and the gateway's (the on-CPU time of every thread of --gateway-pid, from
// /proc/PID/task/*/schedstat), and prints them as one line of key=value pairs.
//
// Usage: kestrow_pipewire_bench_publisher --name NAME --size WxH --rate FPS --warmup N --frames N
//            --total N --gateway-pid PID

#include "platform/framesharing/FrameServer.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <time.h>

using namespace kestrow;

namespace {

struct Stamp {
    uint32_t magic = 0x46524d42; // "BMRF", as the anchors write it
    uint32_t width = 0;
    uint64_t sequence = 0;
    uint64_t readyNanoseconds = 0;
    uint64_t padding[5] {};
};
static_assert(sizeof(Stamp) == 64);

uint64_t monotonicNanoseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000 + uint64_t(now.tv_nsec);
}

uint64_t ownCpuNanoseconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return (uint64_t(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 + uint64_t(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec)) * 1000;
}

uint64_t processCpuNanoseconds(const std::string& pid)
{
    uint64_t sum = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat");
        uint64_t onCpu = 0;
        if (stat >> onCpu)
            sum += onCpu;
    }
    return sum;
}

} // namespace

int main(int argc, char** argv)
{
    std::string name = "bench", gatewayPid;
    uint32_t width = 1920, height = 1080;
    uint64_t rate = 60, warmup = 100, frames = 1000, total = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i], value = argv[i + 1];
        if (option == "--name")
            name = value;
        else if (option == "--size")
            std::sscanf(value.c_str(), "%ux%u", &width, &height);
        else if (option == "--rate")
            rate = std::stoull(value);
        else if (option == "--warmup")
            warmup = std::stoull(value);
        else if (option == "--frames")
            frames = std::stoull(value);
        else if (option == "--total")
            total = std::stoull(value);
        else if (option == "--gateway-pid")
            gatewayPid = value;
    }
    if (total < warmup + frames)
        total = warmup + frames;

    auto server = framesharing::FrameServer::create(name, { .applicationName = "kestrow-pipewire-bench" });
    if (!server)
        return 1;
    auto surface = (*server)->surfaceWithWidth(width, height);
    if (!surface)
        return 1;
    auto memory = (*surface)->map();
    if (!memory)
        return 1;
    // Touch every page once: the first write through a fresh mapping is far dearer than later ones.
    std::memset(memory->data(), 0x40, memory->size());

    uint64_t cpu0 = 0, cpu1 = 0, gateway0 = 0, gateway1 = 0, t0 = 0, t1 = 0;
    auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1); // time for the node to be linked
    std::this_thread::sleep_until(next);
    for (uint64_t sequence = 0; sequence < total; ++sequence) {
        if (sequence == warmup) {
            cpu0 = ownCpuNanoseconds();
            gateway0 = gatewayPid.empty() ? 0 : processCpuNanoseconds(gatewayPid);
            t0 = monotonicNanoseconds();
        }
        Stamp stamp { .width = width, .sequence = sequence, .readyNanoseconds = monotonicNanoseconds() };
        std::memcpy(memory->data(), &stamp, sizeof stamp);
        (*server)->publish();
        if (sequence == warmup + frames - 1) {
            cpu1 = ownCpuNanoseconds();
            gateway1 = gatewayPid.empty() ? 0 : processCpuNanoseconds(gatewayPid);
            t1 = monotonicNanoseconds();
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    double intervals = double(frames - 1);
    std::printf("kestrow_publisher frames=%llu fps=%.1f cpu_us_per_frame=%.1f gateway_cpu_us_per_frame=%.1f\n",
        static_cast<unsigned long long>(frames), intervals / ((t1 - t0) / 1e9), (cpu1 - cpu0) / 1e3 / intervals,
        (gateway1 - gateway0) / 1e3 / intervals);
    return 0;
}
