// End-to-end latency and CPU per frame: a BridgeOutput on the CPU device in this process publishes
// frames through the real service from the build's bundle to a frame-sharing client in another
// process (this program again, started with --receive).
//
// Method. Right before publish the producer writes a stamp (frame sequence number and
// CLOCK_MONOTONIC in ns) into the first bytes of the frame; the receiver reads it in its
// new-frame hook, so the latency covers the CPU device's completion, the kit's publish message,
// the service's frame server and the receiver's wake-up. Measured over a window after a warm-up:
//   - latency median and p99 (µs), from the frames the receiver saw inside the window;
//   - CPU per published frame: getrusage(RUSAGE_SELF) in the producer and in the receiver, the
//     service's on-CPU time from /proc/<pid>/task/*/schedstat. The producer's figure leaves out
//     what this program burns waiting (polling nextFrame, which a render loop would not do, and
//     reading the receiver's acknowledgement); that is printed apart. The receiver's figure
//     includes writing its acknowledgement in lockstep;
//   - frames per second and context switches per frame (all of the system, /proc/stat ctxt).
// Two pacings:
//   lockstep  the producer asks for the next frame only once the receiver has seen the previous
//             one (an acknowledgement line on a pipe), one frame in flight end to end as in the
//             unthrottled PipeWire anchor; the latency figures are exact.
//   free      the producer publishes as soon as the service has answered the previous publish
//             (the output session takes one frame at a time), the way a render loop runs. The
//             producer may then stamp the next frame into the shared surface before the receiver
//             has read the previous one. The receiver counts every sequence number it never saw
//             ("gaps") and leaves such frames out of the latency figures, which hold as long as
//             the gaps are few.
// Every run prints a human line and a RESULT line in the anchors' format.
//
// Usage: kestrow_kit_latency_bench [--frames N] [--warmup N] [--sizes WxH,...] [--modes lockstep,free] [--reps N]
//            [--threads]   (adds each thread's on-CPU time per frame: where the time goes)

#include "kit/BridgeClient.hpp"
#include "kit/BridgeOutput.hpp"
#include "kit/testing/TestUserSession.hpp"
#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameClient.hpp"
#include "platform/gpu/CpuCommandBuffer.hpp"
#include "platform/gpu/CpuDevice.hpp"
#include "platform/gpu/Texture.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/system/testing/ChildProcess.hpp"

#include "bench/ThreadTimes.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kestrow;
using namespace std::chrono_literals;
using kestrow::bench::ThreadTimes;
using kestrow::bench::spentByName;
using kestrow::bench::threadTimes;
using kestrow::bench::totalUs;

namespace {

struct Stamp {
    uint64_t sequence;
    uint64_t monotonicNs;
};

uint64_t monotonicNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

// User + system time of every thread of this process, in µs.
double ownCpuUs()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

uint64_t systemContextSwitches()
{
    std::ifstream stat("/proc/stat");
    std::string key;
    while (stat >> key) {
        if (key == "ctxt") {
            uint64_t count = 0;
            stat >> count;
            return count;
        }
        stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    auto index = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(index), values.end());
    return values[index];
}

// ---- The receiver: a frame-sharing client in its own process ----------------------------------
//
// Standard input takes "start" and "stop"; standard output carries "attached", "started", one
// "a" per frame seen in lockstep mode, and at "stop" the line
// "result <frames seen> <latency median µs> <p99 µs> <cpu µs in the window> <frames never seen>".

int receive(const std::string& serverName, bool lockstep)
{
    std::mutex mutex;
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    bool measuring = false;
    uint64_t lastSequence = 0;
    uint64_t skipped = 0;

    auto onFrame = [&](framesharing::FrameClient& client) {
        auto arrived = monotonicNs();
        auto surface = client.newestSurface();
        if (!surface)
            return;
        auto bytes = surface->map();
        if (!bytes || bytes->size() < sizeof(Stamp))
            return;
        Stamp stamp;
        std::memcpy(&stamp, bytes->data(), sizeof stamp);
        {
            std::lock_guard lock(mutex);
            if (stamp.sequence == lastSequence)
                return;
            // A stamp that skips a number or postdates the arrival belongs to a frame drawn over
            // the one that arrived: no latency of either is known.
            bool overwritten = stamp.sequence != lastSequence + 1 || stamp.monotonicNs > arrived;
            if (measuring) {
                if (stamp.sequence > lastSequence + 1)
                    skipped += stamp.sequence - lastSequence - 1;
                if (!overwritten && latencies.size() < latencies.capacity())
                    latencies.push_back(double(arrived - stamp.monotonicNs) / 1e3);
            }
            lastSequence = stamp.sequence;
        }
        if (lockstep)
            (void)!::write(STDOUT_FILENO, "a\n", 2);
    };

    std::shared_ptr<framesharing::FrameClient> client;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !client && std::chrono::steady_clock::now() < deadline;) {
        if (auto servers = framesharing::Directory::servers()) {
            for (const auto& description : *servers) {
                if (framesharing::stringEntry(description, framesharing::serverNameKey) != serverName)
                    continue;
                if (auto created = framesharing::FrameClient::create(description, {}, onFrame))
                    client = *created;
            }
        }
        if (!client)
            std::this_thread::sleep_for(10ms);
    }
    if (!client) {
        std::fprintf(stderr, "receiver: no frame server named %s\n", serverName.c_str());
        return 1;
    }
    auto say = [](const std::string& line) { (void)!::write(STDOUT_FILENO, (line + "\n").data(), line.size() + 1); };
    say("attached");

    double cpuAtStart = 0;
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "start") {
            cpuAtStart = ownCpuUs();
            std::lock_guard lock(mutex);
            measuring = true;
            say("started");
        } else if (command == "stop") {
            auto cpu = ownCpuUs() - cpuAtStart;
            client->stop();
            std::ostringstream result;
            result << "result " << latencies.size() << ' ' << percentile(latencies, 0.5) << ' '
                   << percentile(latencies, 0.99) << ' ' << cpu << ' ' << skipped;
            say(result.str());
            return 0;
        }
    }
    return 0;
}

// ---- The producer -----------------------------------------------------------------------------

struct Options {
    int frames = 3000;
    int warmup = 200;
    int reps = 1;
    std::vector<std::pair<int64_t, int64_t>> sizes { { 1920, 1080 }, { 3840, 2160 } };
    std::vector<std::string> modes { "lockstep", "free" };
    bool threads = false;
};

struct Figures {
    double fps = 0, latencyMedianUs = 0, latencyP99Us = 0;
    double cpuProducerUs = 0, cpuReceiverUs = 0, cpuServiceUs = 0, contextSwitches = 0;
    uint64_t framesSeen = 0;
    uint64_t framesSkipped = 0;
    // The producer's own waiting (polling nextFrame, reading the receiver's acknowledgement), left
    // out of cpuProducerUs.
    double producerWaitingUs = 0;
    // µs per frame by "process: thread name", from the scheduler's accounting.
    std::map<std::string, double> threads;
};

double threadCpuUs()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

// Asks for the next frame until the session has one. A render loop asks once per display frame;
// this one polls with nothing else to do, so the CPU it burns between the first refusal and the
// frame is added to waitingUs, for the figures to leave out.
std::shared_ptr<BridgeOutput::Frame> waitForFrame(BridgeOutput& output, const std::shared_ptr<gpu::Device>& device,
    int64_t width, int64_t height, std::chrono::milliseconds timeout, double& waitingUs)
{
    if (auto frame = output.nextFrame(device, width, height))
        return frame;
    auto cpuAtStart = threadCpuUs();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::this_thread::yield();
        auto frame = output.nextFrame(device, width, height);
        if (frame || std::chrono::steady_clock::now() >= deadline) {
            waitingUs += threadCpuUs() - cpuAtStart;
            return frame;
        }
    }
}

std::expected<Figures, std::string> run(const std::string& self, int64_t width, int64_t height, bool lockstep, const Options& options)
{
    kestrow::testing::TestUserSession session(std::filesystem::path(KESTROW_DEV_IDENTITY_DIR) / "ca.pem");
    ::setenv("XDG_DATA_HOME", (session.root() / "data").c_str(), 1);
    auto service = kestrow::testing::ChildProcess::spawn({ KESTROW_SERVICE_PROGRAM }, kestrow::testing::ChildProcess::ErrorOutput::inherited);
    if (!service)
        return std::unexpected("the service does not start");

    auto device = gpu::CpuDevice::create();
    auto client = BridgeClient::create(
        BridgeConfiguration(KESTROW_APP_GROUP, KESTROW_TEAM_ID, KESTROW_SERVICE_BUNDLE_ID, std::nullopt), [] { return true; });
    const std::string name = "Latency";
    auto output = client->makeOutput(name);
    // The first nextFrame opens the output once the service listens; its server then appears.
    std::unique_ptr<kestrow::testing::ChildProcess> receiver;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !receiver && std::chrono::steady_clock::now() < deadline;) {
        output->nextFrame(device, width, height);
        if (auto servers = framesharing::Directory::servers()) {
            for (const auto& description : *servers) {
                if (framesharing::stringEntry(description, framesharing::serverNameKey) == name)
                    receiver = kestrow::testing::ChildProcess::spawn({ self, "--receive", name, lockstep ? "lockstep" : "free" },
                        kestrow::testing::ChildProcess::ErrorOutput::inherited);
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    if (!receiver || receiver->readLine(20s) != "attached")
        return std::unexpected("the receiver does not attach");

    Figures figures;
    double producerAtStart = 0, waitingUs = 0;
    const std::vector<std::pair<std::string, pid_t>> processes {
        { "producer", ::getpid() }, { "service", service->pid() }, { "receiver", receiver->pid() } };
    std::vector<ThreadTimes> threadsAtStart;
    uint64_t switchesAtStart = 0, startNs = 0;
    for (int i = 0; i < options.warmup + options.frames; ++i) {
        if (i == options.warmup) {
            if (receiver->ask("start") != "started")
                return std::unexpected("the receiver does not answer");
            producerAtStart = ownCpuUs();
            waitingUs = 0;
            threadsAtStart.clear();
            for (const auto& process : processes)
                threadsAtStart.push_back(threadTimes(process.second));
            switchesAtStart = systemContextSwitches();
            startNs = monotonicNs();
        }
        auto frame = waitForFrame(*output, device, width, height, 10s, waitingUs);
        if (!frame)
            return std::unexpected("the service stopped answering");
        auto bytes = frame->texture()->surface()->map();
        if (!bytes)
            return std::unexpected("the frame's surface does not map");
        auto buffer = device->newCpuCommandBuffer();
        Stamp stamp { uint64_t(i + 1), monotonicNs() };
        std::memcpy(bytes->data(), &stamp, sizeof stamp);
        frame->publish(buffer);
        buffer->commit();
        if (lockstep) {
            auto cpuAtStart = threadCpuUs();
            if (receiver->readLine(10s) != "a")
                return std::unexpected("the receiver missed a frame");
            waitingUs += threadCpuUs() - cpuAtStart;
        }
    }
    // The last publish answered: every frame of the window has been through the service.
    if (!waitForFrame(*output, device, width, height, 10s, waitingUs))
        return std::unexpected("the service stopped answering");
    auto elapsedUs = double(monotonicNs() - startNs) / 1e3;
    figures.cpuProducerUs = (ownCpuUs() - producerAtStart - waitingUs) / options.frames;
    figures.producerWaitingUs = waitingUs / options.frames;
    for (size_t i = 0; i < processes.size(); ++i) {
        auto now = threadTimes(processes[i].second);
        if (processes[i].first == "service")
            figures.cpuServiceUs = (totalUs(now) - totalUs(threadsAtStart[i])) / options.frames;
        for (const auto& [name, us] : spentByName(threadsAtStart[i], now))
            figures.threads[processes[i].first + ": " + name] = us / options.frames;
    }
    figures.contextSwitches = double(systemContextSwitches() - switchesAtStart) / options.frames;
    figures.fps = options.frames / elapsedUs * 1e6;

    if (!lockstep)
        std::this_thread::sleep_for(20ms); // the last frame's way to the receiver
    std::istringstream result(receiver->ask("stop"));
    std::string word;
    double receiverUs = 0;
    if (!(result >> word >> figures.framesSeen >> figures.latencyMedianUs >> figures.latencyP99Us >> receiverUs >> figures.framesSkipped) || word != "result")
        return std::unexpected("the receiver sent no result");
    figures.cpuReceiverUs = receiverUs / options.frames;
    receiver->waitForExit(5s);
    return figures;
}

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, ',');)
        parts.push_back(part);
    return parts;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 3 && arguments[0] == "--receive")
        return receive(arguments[1], arguments[2] == "lockstep");

    auto usage = [&] {
        std::fprintf(stderr, "usage: %s [--frames N] [--warmup N] [--sizes WxH,...] [--modes lockstep,free] [--reps N] [--threads]\n", argv[0]);
        return 2;
    };
    Options options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const auto& key = arguments[i];
        const std::string value = i + 1 < arguments.size() ? arguments[i + 1] : "";
        if (key == "--threads") {
            options.threads = true;
            continue;
        }
        if (value.empty())
            return usage();
        ++i;
        if (key == "--frames")
            options.frames = std::max(1, std::atoi(value.c_str()));
        else if (key == "--warmup")
            options.warmup = std::max(0, std::atoi(value.c_str()));
        else if (key == "--reps")
            options.reps = std::max(1, std::atoi(value.c_str()));
        else if (key == "--modes")
            options.modes = split(value);
        else if (key == "--sizes") {
            options.sizes.clear();
            for (const auto& size : split(value)) {
                int64_t width = 0, height = 0;
                if (std::sscanf(size.c_str(), "%ldx%ld", &width, &height) == 2 && width > 0 && height > 0)
                    options.sizes.emplace_back(width, height);
            }
        } else
            return usage();
    }
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();

    int failures = 0;
    for (int rep = 1; rep <= options.reps; ++rep) {
        for (const auto& mode : options.modes) {
            for (auto [width, height] : options.sizes) {
                auto figures = run(self, width, height, mode == "lockstep", options);
                if (!figures) {
                    std::printf("%s %ldx%ld: %s\n", mode.c_str(), width, height, figures.error().c_str());
                    ++failures;
                    continue;
                }
                auto total = figures->cpuProducerUs + figures->cpuReceiverUs + figures->cpuServiceUs;
                std::printf("%-8s %4ldx%-4ld fps %7.0f  latency med %6.1f p99 %7.1f µs  CPU/frame producer %6.1f "
                            "receiver %6.1f service %6.1f total %6.1f µs (+ producer waiting %5.1f)  ctxsw/frame %5.1f  seen %lu/%d, never seen %lu\n",
                    mode.c_str(), width, height, figures->fps, figures->latencyMedianUs, figures->latencyP99Us,
                    figures->cpuProducerUs, figures->cpuReceiverUs, figures->cpuServiceUs, total,
                    figures->producerWaitingUs, figures->contextSwitches, figures->framesSeen, options.frames, figures->framesSkipped);
                std::printf("RESULT rep=%d sys=kestrow variant=cpu-%s size=%ldx%ld rate=0 frames=%d fps=%.1f "
                            "lat_med_us=%.1f lat_p99_us=%.1f cpu_prod_us=%.1f cpu_cons_us=%.1f cpu_daemon_us=%.1f "
                            "cpu_total_us=%.1f gaps=%lu ctxt_per_frame=%.1f\n",
                    rep, mode.c_str(), width, height, options.frames, figures->fps, figures->latencyMedianUs, figures->latencyP99Us,
                    figures->cpuProducerUs, figures->cpuReceiverUs, figures->cpuServiceUs, total, figures->framesSkipped,
                    figures->contextSwitches);
                if (options.threads) {
                    for (const auto& [thread, us] : figures->threads) {
                        if (us >= 0.5)
                            std::printf("    %-32s %6.1f µs/frame\n", thread.c_str(), us);
                    }
                }
                std::fflush(stdout);
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
