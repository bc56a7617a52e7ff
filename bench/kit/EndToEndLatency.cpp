// End-to-end latency and CPU per frame: a BridgeOutput on the CPU device in this process publishes
// frames through the real service from the build's bundle to frame-sharing clients in other
// processes (this program again, started with --receive), one process per receiver.
//
// The path. The service opens the output and hands the kit the output's ring of frames; from then
// on the kit publishes straight into the ring (a few stores and one eventfd write that wakes every
// receiver) and the service is not on a frame's way at all. Each receiver holds the newest frame
// (FrameClient::holdNewestFrame) until a newer one comes, as a real receiver does. Frames the kit
// publishes by request through the service (before the ring has come) are never measured: the
// window starts once consecutive frames come from different surfaces of the ring, and a run in
// which a measured frame went by request fails.
//
// Method. Right before publish the producer writes a stamp (frame sequence number and
// CLOCK_MONOTONIC in ns) into the first bytes of the frame; each receiver reads it from the frame
// it holds in its new-frame hook, so the latency covers the CPU device's completion, the kit's
// publish into the ring, the receiver's wake-up and its hold. Measured over a window after a
// warm-up:
//   - latency median and p99 (µs) over every receiver's frames, and with several receivers the
//     same for the last receiver of each frame (what lock-step waits for);
//   - CPU per published frame: getrusage(RUSAGE_SELF) in the producer and in each receiver, the
//     service's on-CPU time from /proc/<pid>/task/*/schedstat. The producer's figure leaves out
//     what this program burns waiting (polling nextFrame, which a render loop would not do, and
//     reading the receivers' acknowledgements); that is printed apart. The receivers' figure (all
//     of them together) includes writing their acknowledgements in lockstep;
//   - frames per second and context switches per frame (all of the system, /proc/stat ctxt).
// Modes:
//   lockstep  the producer asks for the next frame only once every receiver has seen the previous
//             one (an acknowledgement line on a pipe from each), one frame in flight end to end
//             as in the unthrottled PipeWire anchor; the latency figures are exact.
//   free      the producer publishes as fast as nextFrame hands out frames, the way a render loop
//             runs; it is refused a frame only while receivers hold every other surface. The
//             receivers count every sequence number they never saw ("gaps"), and a frame's
//             latency is counted only when it is the one after the last seen.
//   paced     a render loop at 60 fps that asks for one frame per tick, with two receivers: the
//             producer's frame interval (between consecutive publishes; a refused tick makes one
//             interval twice as long) with both receivers running, then with the second
//             SIGSTOPped while it holds a frame. A stopped receiver must not hold the producer
//             back: the two p99 intervals should agree.
// --receivers gives the receiver counts for lockstep and free (one run each).
// Every run prints a human line and a RESULT line in the anchors' format.
//
// Usage: kestrow_kit_latency_bench [--frames N] [--warmup N] [--sizes WxH,...] [--modes lockstep,free,paced]
//            [--receivers N,...] [--reps N]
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

#include "bench/CommaSeparated.hpp"
#include "bench/Percentile.hpp"
#include "bench/ServiceSession.hpp"
#include "bench/ThreadTimes.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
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
#include <span>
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
using kestrow::bench::percentile;
using kestrow::testing::ChildProcess;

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

void say(const std::string& line)
{
    (void)!::write(STDOUT_FILENO, (line + "\n").data(), line.size() + 1);
}

// ---- The receiver: a frame-sharing client in its own process ----------------------------------
//
// Standard input takes "start" (a measuring window begins), "held" and "stop" (it ends); the
// process ends with its standard input. Standard output carries "attached", "started", one "a"
// per frame seen in lockstep mode, "held <sequence of the frame it holds, 0 for none>", and at
// "stop" the line "result <cpu µs in the window> <frames never seen> <sequence> <latency µs> ..."
// with a sequence and latency for every frame whose latency is known.

int receive(const std::string& serverName, bool lockstep)
{
    std::mutex mutex;
    std::vector<std::pair<uint64_t, double>> latencies;
    latencies.reserve(1 << 20);
    bool measuring = false;
    uint64_t lastSequence = 0;
    uint64_t skipped = 0;
    // The frame this receiver holds: the newest it has seen, until a newer one comes. Touched only
    // by the new-frame hook, which runs on the frame-sharing queue, and after stop().
    std::shared_ptr<const framesharing::HeldFrame> held;
    std::atomic<uint64_t> heldSequence = 0;

    auto onFrame = [&](framesharing::FrameClient& client) {
        auto arrived = monotonicNs();
        auto frame = client.holdNewestFrame(held ? held->number() : 0);
        if (!frame)
            return;
        held = frame; // lets go of the one before
        auto bytes = frame->surface()->map();
        if (!bytes || bytes->size() < sizeof(Stamp))
            return;
        Stamp stamp;
        std::memcpy(&stamp, bytes->data(), sizeof stamp);
        heldSequence.store(stamp.sequence, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex);
            if (stamp.sequence <= lastSequence)
                return;
            // A frame that skips a number was published after the one that woke us, perhaps after
            // the wake-up itself: its latency is not known.
            bool next = stamp.sequence == lastSequence + 1 && stamp.monotonicNs <= arrived;
            if (measuring) {
                skipped += stamp.sequence - lastSequence - 1;
                if (next && latencies.size() < latencies.capacity())
                    latencies.emplace_back(stamp.sequence, double(arrived - stamp.monotonicNs) / 1e3);
            }
            lastSequence = stamp.sequence;
        }
        if (lockstep)
            say("a");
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
    say("attached");

    double cpuAtStart = 0;
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "start") {
            cpuAtStart = bench::ownCpuUs();
            std::lock_guard lock(mutex);
            measuring = true;
            skipped = 0;
            latencies.clear();
            say("started");
        } else if (command == "held") {
            say("held " + std::to_string(heldSequence.load(std::memory_order_relaxed)));
        } else if (command == "stop") {
            auto cpu = bench::ownCpuUs() - cpuAtStart;
            std::ostringstream result;
            std::lock_guard lock(mutex);
            measuring = false;
            result << "result " << cpu << ' ' << skipped;
            for (auto [sequence, us] : latencies)
                result << ' ' << sequence << ' ' << us;
            say(result.str());
        }
    }
    client->stop();
    held.reset();
    return 0;
}

// ---- The producer -----------------------------------------------------------------------------

struct Options {
    int frames = 3000;
    int warmup = 200;
    int reps = 1;
    std::vector<std::pair<int64_t, int64_t>> sizes { { 1920, 1080 }, { 3840, 2160 } };
    std::vector<std::string> modes { "lockstep", "free" };
    std::vector<int> receivers { 1, 8 };
    bool threads = false;
};

// The service, a BridgeOutput on it and the receivers attached to the output's server. Members
// go in reverse order: the receivers first, the service and its session last.
struct Rig {
    std::unique_ptr<bench::PrivateSession> session;
    std::unique_ptr<ChildProcess> service;
    std::shared_ptr<gpu::CpuDevice> device = gpu::CpuDevice::create();
    std::shared_ptr<BridgeClient> client;
    std::shared_ptr<BridgeOutput> output;
    std::vector<std::unique_ptr<ChildProcess>> receivers;
    int64_t width = 0, height = 0;
    // The texture of the last frame drawn: the ring's surfaces take turns, a frame by request
    // always has the same one.
    const gpu::Texture* lastTexture = nullptr;
    bool onRing = false; // the last frame went through the ring
};

std::expected<std::unique_ptr<Rig>, std::string> startRig(const std::string& self, int64_t width, int64_t height,
    int receiverCount, bool lockstep)
{
    auto rig = std::make_unique<Rig>();
    rig->width = width;
    rig->height = height;
    rig->session = std::make_unique<bench::PrivateSession>();
    rig->service = bench::startService();
    if (!rig->service)
        return std::unexpected("the service does not start");

    rig->client = BridgeClient::create(
        BridgeConfiguration(KESTROW_APP_GROUP, KESTROW_TEAM_ID, KESTROW_SERVICE_BUNDLE_ID, std::nullopt), [] { return true; });
    const std::string name = "Latency";
    rig->output = rig->client->makeOutput(name);
    // The first nextFrame opens the output once the service listens; its server then appears.
    bool listed = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !listed && std::chrono::steady_clock::now() < deadline;) {
        rig->output->nextFrame(rig->device, width, height);
        if (auto servers = framesharing::Directory::servers()) {
            listed = std::ranges::any_of(*servers, [&](const auto& description) {
                return framesharing::stringEntry(description, framesharing::serverNameKey) == name;
            });
        }
        if (!listed)
            std::this_thread::sleep_for(10ms);
    }
    if (!listed)
        return std::unexpected("the output's server does not appear");
    for (int i = 0; i < receiverCount; ++i) {
        rig->receivers.push_back(ChildProcess::spawn({ self, "--receive", name, lockstep ? "lockstep" : "free" },
            ChildProcess::ErrorOutput::inherited));
        if (!rig->receivers.back())
            return std::unexpected("a receiver does not start");
    }
    for (auto& receiver : rig->receivers) {
        if (receiver->readLine(20s) != "attached")
            return std::unexpected("a receiver does not attach");
    }
    return rig;
}

double threadCpuUs()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

// Asks for the next frame until the output hands one out. A render loop asks once per display
// frame; this one polls with nothing else to do, so the CPU it burns between the first refusal and
// the frame is added to waitingUs, for the figures to leave out.
std::shared_ptr<BridgeOutput::Frame> waitForFrame(Rig& rig, std::chrono::milliseconds timeout, double& waitingUs)
{
    if (auto frame = rig.output->nextFrame(rig.device, rig.width, rig.height))
        return frame;
    auto cpuAtStart = threadCpuUs();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::this_thread::yield();
        auto frame = rig.output->nextFrame(rig.device, rig.width, rig.height);
        if (frame || std::chrono::steady_clock::now() >= deadline) {
            waitingUs += threadCpuUs() - cpuAtStart;
            return frame;
        }
    }
}

// Stamps the frame with its sequence number and the time and publishes it; false when its surface
// does not map. Sets rig.onRing when the frame came from another surface than the one before.
bool draw(Rig& rig, BridgeOutput::Frame& frame, uint64_t sequence)
{
    const auto& texture = frame.texture();
    auto bytes = texture->surface()->map();
    if (!bytes)
        return false;
    rig.onRing = rig.lastTexture && texture.get() != rig.lastTexture;
    rig.lastTexture = texture.get();
    auto buffer = rig.device->newCpuCommandBuffer();
    Stamp stamp { sequence, monotonicNs() };
    std::memcpy(bytes->data(), &stamp, sizeof stamp);
    frame.publish(buffer);
    buffer->commit();
    return true;
}

struct Latencies {
    std::vector<double> all;  // every receiver's frames
    std::vector<double> last; // per frame, the receiver that saw it last (only frames all saw)
    double cpuUs = 0;         // all receivers together
    uint64_t neverSeen = 0;   // all receivers together
};

// Ends the receivers' window and gathers their figures.
std::expected<Latencies, std::string> collect(std::span<const std::unique_ptr<ChildProcess>> receivers)
{
    Latencies latencies;
    std::map<uint64_t, std::pair<size_t, double>> byFrame; // sequence: receivers, latest latency
    for (auto& receiver : receivers) {
        std::istringstream result(receiver->ask("stop"));
        std::string word;
        double cpuUs = 0;
        uint64_t neverSeen = 0;
        if (!(result >> word >> cpuUs >> neverSeen) || word != "result")
            return std::unexpected("a receiver sent no result");
        latencies.cpuUs += cpuUs;
        latencies.neverSeen += neverSeen;
        uint64_t sequence = 0;
        for (double us = 0; result >> sequence >> us;) {
            latencies.all.push_back(us);
            auto& frame = byFrame[sequence];
            frame = { frame.first + 1, std::max(frame.second, us) };
        }
    }
    for (const auto& [sequence, frame] : byFrame) {
        if (frame.first == receivers.size())
            latencies.last.push_back(frame.second);
    }
    return latencies;
}

std::expected<void, std::string> startWindow(std::span<const std::unique_ptr<ChildProcess>> receivers)
{
    for (auto& receiver : receivers) {
        if (receiver->ask("start") != "started")
            return std::unexpected("a receiver does not answer");
    }
    return {};
}

struct Figures {
    double fps = 0, latencyMedianUs = 0, latencyP99Us = 0, lastMedianUs = 0, lastP99Us = 0;
    double cpuProducerUs = 0, cpuReceiversUs = 0, cpuServiceUs = 0, contextSwitches = 0;
    uint64_t framesSeen = 0;
    uint64_t framesSkipped = 0;
    // The producer's own waiting (polling nextFrame, reading the receivers' acknowledgements), left
    // out of cpuProducerUs.
    double producerWaitingUs = 0;
    // µs per frame by "process: thread name", from the scheduler's accounting.
    std::map<std::string, double> threads;
};

std::expected<Figures, std::string> run(const std::string& self, int64_t width, int64_t height, bool lockstep,
    int receiverCount, const Options& options)
{
    auto started = startRig(self, width, height, receiverCount, lockstep);
    if (!started)
        return std::unexpected(started.error());
    auto& rig = **started;

    Figures figures;
    double producerAtStart = 0, waitingUs = 0;
    std::vector<std::pair<std::string, pid_t>> processes { { "producer", ::getpid() }, { "service", rig.service->pid() } };
    for (auto& receiver : rig.receivers)
        processes.emplace_back("receivers", receiver->pid());
    std::vector<ThreadTimes> threadsAtStart;
    uint64_t switchesAtStart = 0, startNs = 0;
    bool measuring = false;
    int measured = 0;
    for (uint64_t sequence = 1; measured < options.frames; ++sequence) {
        // The window opens after the warm-up, once frames go through the ring.
        if (!measuring && sequence > uint64_t(options.warmup) + 100'000)
            return std::unexpected("the output's frames never went through its ring");
        if (!measuring && sequence > uint64_t(options.warmup) && rig.onRing) {
            if (auto window = startWindow(rig.receivers); !window)
                return std::unexpected(window.error());
            measuring = true;
            producerAtStart = bench::ownCpuUs();
            waitingUs = 0;
            for (const auto& process : processes)
                threadsAtStart.push_back(threadTimes(process.second));
            switchesAtStart = systemContextSwitches();
            startNs = monotonicNs();
        }
        auto frame = waitForFrame(rig, 10s, waitingUs);
        if (!frame)
            return std::unexpected("the output stopped handing out frames");
        if (!draw(rig, *frame, sequence))
            return std::unexpected("the frame's surface does not map");
        if (measuring && !rig.onRing)
            return std::unexpected("a measured frame went by request through the service, not through the ring");
        if (measuring)
            ++measured;
        if (lockstep) {
            auto cpuAtStart = threadCpuUs();
            for (auto& receiver : rig.receivers) {
                if (receiver->readLine(10s) != "a")
                    return std::unexpected("a receiver missed a frame");
            }
            waitingUs += threadCpuUs() - cpuAtStart;
        }
    }
    auto elapsedUs = double(monotonicNs() - startNs) / 1e3;
    figures.cpuProducerUs = (bench::ownCpuUs() - producerAtStart - waitingUs) / options.frames;
    figures.producerWaitingUs = waitingUs / options.frames;
    for (size_t i = 0; i < processes.size(); ++i) {
        auto now = threadTimes(processes[i].second);
        if (processes[i].first == "service")
            figures.cpuServiceUs = (totalUs(now) - totalUs(threadsAtStart[i])) / options.frames;
        for (const auto& [name, us] : spentByName(threadsAtStart[i], now))
            figures.threads[processes[i].first + ": " + name] += us / options.frames;
    }
    figures.contextSwitches = double(systemContextSwitches() - switchesAtStart) / options.frames;
    figures.fps = options.frames / elapsedUs * 1e6;

    if (!lockstep)
        std::this_thread::sleep_for(20ms); // the last frame's way to the receivers
    auto latencies = collect(rig.receivers);
    if (!latencies)
        return std::unexpected(latencies.error());
    figures.framesSeen = latencies->all.size();
    figures.framesSkipped = latencies->neverSeen;
    figures.latencyMedianUs = percentile(latencies->all, 50);
    figures.latencyP99Us = percentile(latencies->all, 99);
    figures.lastMedianUs = percentile(latencies->last, 50);
    figures.lastP99Us = percentile(latencies->last, 99);
    figures.cpuReceiversUs = latencies->cpuUs / options.frames;
    return figures;
}

// The paced mode: frame intervals of a 60 fps render loop, with both receivers running and with
// the second one stopped.
struct Intervals {
    double medianMs = 0, p99Ms = 0, maxMs = 0;
    int refused = 0; // ticks on which nextFrame handed out no frame
};

struct PacedFigures {
    Intervals running, oneStopped;
    uint64_t stoppedHolds = 0;     // the sequence of the frame the stopped receiver held
    uint64_t runningReceiverSaw = 0; // frames the running receiver saw while the other was stopped
    double runningLatencyP99Us = 0;
};

std::expected<Intervals, std::string> pacedWindow(Rig& rig, uint64_t& sequence, int frames)
{
    constexpr auto period = std::chrono::nanoseconds(1'000'000'000 / 60);
    Intervals intervals;
    std::vector<double> gaps;
    uint64_t lastPublishNs = 0;
    auto tick = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        tick += period;
        std::this_thread::sleep_until(tick);
        auto frame = rig.output->nextFrame(rig.device, rig.width, rig.height);
        if (!frame) {
            ++intervals.refused;
            continue;
        }
        auto now = monotonicNs();
        if (!draw(rig, *frame, ++sequence) || !rig.onRing)
            return std::unexpected("a frame did not go through the ring");
        if (lastPublishNs)
            gaps.push_back(double(now - lastPublishNs) / 1e6);
        lastPublishNs = now;
    }
    intervals.medianMs = percentile(gaps, 50);
    intervals.p99Ms = percentile(gaps, 99);
    intervals.maxMs = gaps.empty() ? 0 : *std::ranges::max_element(gaps);
    return intervals;
}

std::expected<PacedFigures, std::string> runPaced(const std::string& self, int64_t width, int64_t height, const Options& options)
{
    auto started = startRig(self, width, height, 2, false);
    if (!started)
        return std::unexpected(started.error());
    auto& rig = **started;
    uint64_t sequence = 0;
    double waitingUs = 0;
    // Warm-up, unpaced, until frames go through the ring.
    for (int i = 0; i < options.warmup || !rig.onRing; ++i) {
        auto frame = waitForFrame(rig, 10s, waitingUs);
        if (!frame || i > options.warmup + 100'000 || !draw(rig, *frame, ++sequence))
            return std::unexpected("the output's frames never went through its ring");
    }

    PacedFigures figures;
    auto running = pacedWindow(rig, sequence, options.frames);
    if (!running)
        return std::unexpected(running.error());
    figures.running = *running;

    auto& stopped = *rig.receivers.back();
    std::istringstream held(stopped.ask("held"));
    std::string word;
    if (!(held >> word >> figures.stoppedHolds) || word != "held" || figures.stoppedHolds == 0)
        return std::unexpected("the receiver to stop holds no frame");
    stopped.kill(SIGSTOP);
    auto others = std::span<const std::unique_ptr<ChildProcess>>(rig.receivers).first(1);
    auto window = startWindow(others);
    auto oneStopped = window ? pacedWindow(rig, sequence, options.frames) : std::unexpected(window.error());
    stopped.kill(SIGCONT);
    if (!oneStopped)
        return std::unexpected(oneStopped.error());
    figures.oneStopped = *oneStopped;
    auto latencies = collect(others);
    if (!latencies)
        return std::unexpected(latencies.error());
    figures.runningReceiverSaw = latencies->all.size();
    figures.runningLatencyP99Us = percentile(latencies->all, 99);
    return figures;
}

void printPaced(int rep, int64_t width, int64_t height, const PacedFigures& figures, const Options& options)
{
    const auto& a = figures.running;
    const auto& b = figures.oneStopped;
    std::printf("paced    %4ldx%-4ld 60 fps, 2 receivers  frame interval med %6.2f p99 %6.2f max %6.2f ms, refused %d/%d  | "
                "one SIGSTOPped (holding frame %lu): med %6.2f p99 %6.2f max %6.2f ms, refused %d/%d  | p99 difference %+.3f ms; "
                "the running receiver saw %lu/%d, latency p99 %.1f µs\n",
        width, height, a.medianMs, a.p99Ms, a.maxMs, a.refused, options.frames, figures.stoppedHolds, b.medianMs, b.p99Ms,
        b.maxMs, b.refused, options.frames, b.p99Ms - a.p99Ms, figures.runningReceiverSaw, options.frames,
        figures.runningLatencyP99Us);
    std::printf("RESULT rep=%d sys=kestrow variant=cpu-paced60-stop1of2 size=%ldx%ld rate=60 frames=%d int_med_ms=%.3f "
                "int_p99_ms=%.3f int_max_ms=%.3f refused=%d int_med_stopped_ms=%.3f int_p99_stopped_ms=%.3f "
                "int_max_stopped_ms=%.3f refused_stopped=%d int_p99_diff_ms=%.3f\n",
        rep, width, height, options.frames, a.medianMs, a.p99Ms, a.maxMs, a.refused, b.medianMs, b.p99Ms, b.maxMs, b.refused,
        b.p99Ms - a.p99Ms);
}

void printRun(int rep, const std::string& mode, int64_t width, int64_t height, int receivers, const Figures& figures,
    const Options& options)
{
    auto total = figures.cpuProducerUs + figures.cpuReceiversUs + figures.cpuServiceUs;
    std::printf("%-8s %4ldx%-4ld %d rx  fps %7.0f  latency med %6.1f p99 %7.1f µs (last receiver med %6.1f p99 %7.1f)  "
                "CPU/frame producer %6.1f receivers %6.1f service %6.1f total %6.1f µs (+ producer waiting %5.1f)  "
                "ctxsw/frame %5.1f  seen %lu/%d, never seen %lu\n",
        mode.c_str(), width, height, receivers, figures.fps, figures.latencyMedianUs, figures.latencyP99Us, figures.lastMedianUs,
        figures.lastP99Us, figures.cpuProducerUs, figures.cpuReceiversUs, figures.cpuServiceUs, total, figures.producerWaitingUs,
        figures.contextSwitches, figures.framesSeen, options.frames * receivers, figures.framesSkipped);
    char receiversSuffix[16] = "";
    if (receivers != 1)
        std::snprintf(receiversSuffix, sizeof receiversSuffix, "-%drx", receivers);
    std::printf("RESULT rep=%d sys=kestrow variant=cpu-%s%s size=%ldx%ld rate=0 frames=%d receivers=%d fps=%.1f "
                "lat_med_us=%.1f lat_p99_us=%.1f lat_last_med_us=%.1f lat_last_p99_us=%.1f cpu_prod_us=%.1f "
                "cpu_cons_us=%.1f cpu_daemon_us=%.1f cpu_total_us=%.1f gaps=%lu ctxt_per_frame=%.1f\n",
        rep, mode.c_str(), receiversSuffix, width, height, options.frames, receivers, figures.fps, figures.latencyMedianUs,
        figures.latencyP99Us, figures.lastMedianUs, figures.lastP99Us, figures.cpuProducerUs, figures.cpuReceiversUs,
        figures.cpuServiceUs, total, figures.framesSkipped, figures.contextSwitches);
    if (options.threads) {
        for (const auto& [thread, us] : figures.threads) {
            if (us >= 0.5)
                std::printf("    %-32s %6.1f µs/frame\n", thread.c_str(), us);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 3 && arguments[0] == "--receive")
        return receive(arguments[1], arguments[2] == "lockstep");

    auto usage = [&] {
        std::fprintf(stderr, "usage: %s [--frames N] [--warmup N] [--sizes WxH,...] [--modes lockstep,free,paced] "
                             "[--receivers N,...] [--reps N] [--threads]\n", argv[0]);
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
            options.modes = bench::commaSeparated(value);
        else if (key == "--receivers") {
            options.receivers.clear();
            for (const auto& count : bench::commaSeparated(value))
                options.receivers.push_back(std::clamp(std::atoi(count.c_str()), 1, 64));
        } else if (key == "--sizes") {
            options.sizes.clear();
            for (const auto& size : bench::commaSeparated(value)) {
                int64_t width = 0, height = 0;
                if (std::sscanf(size.c_str(), "%ldx%ld", &width, &height) == 2 && width > 0 && height > 0)
                    options.sizes.emplace_back(width, height);
            }
        } else
            return usage();
    }
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();

    int failures = 0;
    auto failed = [&](const std::string& what, int64_t width, int64_t height, const std::string& error) {
        std::printf("%s %ldx%ld: %s\n", what.c_str(), width, height, error.c_str());
        ++failures;
    };
    for (int rep = 1; rep <= options.reps; ++rep) {
        for (const auto& mode : options.modes) {
            for (auto [width, height] : options.sizes) {
                if (mode == "paced") {
                    auto figures = runPaced(self, width, height, options);
                    if (figures)
                        printPaced(rep, width, height, *figures, options);
                    else
                        failed(mode, width, height, figures.error());
                    std::fflush(stdout);
                    continue;
                }
                for (int receivers : options.receivers) {
                    auto figures = run(self, width, height, mode == "lockstep", receivers, options);
                    if (figures)
                        printRun(rep, mode, width, height, receivers, *figures, options);
                    else
                        failed(mode + " " + std::to_string(receivers) + " rx", width, height, figures.error());
                    std::fflush(stdout);
                }
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
