// The service's share of one vCPU at scale, on the frame path as it is now: 64 client
// applications (threads of this process, each with a BridgeClient and so a connection of its own)
// publish 4 outputs each at 60 fps through BridgeOutput on the CPU device (256x256), and a
// receiver process (this program again, with --receive) holds the newest frame of every output
// with a FrameClient of its own: 256 receivers. The service hands each output's ring to its client
// and is then on no frame's way; this measures what it still spends.
//
// The window (10 s by default) opens once every output's frames go through its ring (consecutive
// frames from different surfaces; a frame by request always comes from the same one), and must
// stay so: a frame by request inside it is counted and printed. Figures:
//   - the service's on-CPU time as % of one vCPU: from its threads' schedstat (to the ns), and
//     from /proc/<pid>/stat (clock ticks, but counting threads that ended too);
//   - the same over a window as long with the same clients, outputs and receivers and no frames:
//     what the service spends anyway; and over a third window in which every client also polls
//     the source list once a second (BridgeClient::start()), as an application that lists or
//     receives sources does;
//   - frames published and received per second (the target is 64 x 4 x 60 = 15,360), and the
//     publishing and receiving processes' shares, for scale.
// Not a test: it prints its figures and a RESULT line.
//
// Usage: kestrow_service_share_bench [--seconds N]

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
#include "platform/system/testing/TestSupport.hpp"

#include "bench/ServiceSession.hpp"
#include "bench/ThreadTimes.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kestrow;
using namespace std::chrono_literals;
using kestrow::testing::ChildProcess;

namespace {

constexpr int clientCount = 64, outputsPerClient = 4, framesPerSecond = 60;
constexpr int64_t side = 256;
constexpr int outputCount = clientCount * outputsPerClient;
const std::string namePrefix = "Share ";

void say(const std::string& line)
{
    (void)!::write(STDOUT_FILENO, (line + "\n").data(), line.size() + 1);
}

// ---- The receivers: one FrameClient per output, all in this process --------------------------
//
// Attaches to `count` servers named "Share …", says "attached", answers "count" with
// "count <frames held so far>", and ends with its standard input.

int receive(int count)
{
    std::atomic<uint64_t> frames = 0;
    // Each client's held frame, touched only by its new-frame hook on the frame-sharing queue
    // (and after every client has stopped).
    std::vector<std::shared_ptr<const framesharing::HeldFrame>> held(static_cast<size_t>(count));
    std::vector<std::shared_ptr<framesharing::FrameClient>> clients;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        auto servers = framesharing::Directory::servers();
        if (servers && int(servers->size()) >= count) {
            for (const auto& description : *servers) {
                if (int(clients.size()) == count
                    || !framesharing::stringEntry(description, framesharing::serverNameKey).value_or("").starts_with(namePrefix))
                    continue;
                auto& mine = held[clients.size()];
                auto client = framesharing::FrameClient::create(description, {}, [&mine, &frames](framesharing::FrameClient& client) {
                    if (auto frame = client.holdNewestFrame(mine ? mine->number() : 0)) {
                        mine = std::move(frame);
                        frames.fetch_add(1, std::memory_order_relaxed);
                    }
                });
                if (client)
                    clients.push_back(*client);
            }
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    say("attached " + std::to_string(clients.size()));
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "count")
            say("count " + std::to_string(frames.load()));
    }
    for (auto& client : clients)
        client->stop();
    return 0;
}

// ---- The publishers ---------------------------------------------------------------------------

struct Output {
    std::shared_ptr<BridgeOutput> output;
    const gpu::Texture* lastTexture = nullptr;
    std::atomic<bool> onRing = false; // its last frame came from another surface than the one before
};

struct Counters {
    std::atomic<uint64_t> published = 0;
    std::atomic<uint64_t> byRequest = 0; // counted while measuring
    std::atomic<bool> measuring = false;
};

// One client application's render loop: every tick, a frame for each of its outputs that will take one.
void render(std::stop_token stop, const std::shared_ptr<gpu::CpuDevice>& device, std::span<Output> outputs, Counters& counters)
{
    constexpr auto period = std::chrono::nanoseconds(1'000'000'000 / framesPerSecond);
    uint8_t shade = 0;
    for (auto tick = std::chrono::steady_clock::now(); !stop.stop_requested();) {
        tick += period;
        std::this_thread::sleep_until(tick);
        for (auto& output : outputs) {
            auto frame = output.output->nextFrame(device, side, side);
            if (!frame)
                continue;
            const auto& texture = frame->texture();
            if (auto bytes = texture->surface()->map(); bytes && !bytes->empty())
                (*bytes)[0] = std::byte(++shade);
            bool onRing = output.lastTexture && texture.get() != output.lastTexture;
            output.lastTexture = texture.get();
            output.onRing.store(onRing, std::memory_order_relaxed);
            auto buffer = device->newCpuCommandBuffer();
            frame->publish(buffer);
            buffer->commit();
            counters.published.fetch_add(1, std::memory_order_relaxed);
            if (!onRing && counters.measuring.load(std::memory_order_relaxed))
                counters.byRequest.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// CPU time of the three processes and the clocks, at one moment.
struct Reading {
    std::chrono::steady_clock::time_point when = std::chrono::steady_clock::now();
    double serviceUs = 0, serviceStatUs = 0, publisherUs = 0, receiverUs = 0;
    uint64_t published = 0, received = 0;
};

Reading read(const ChildProcess& service, ChildProcess& receiver, const Counters& counters)
{
    Reading reading;
    reading.serviceUs = bench::totalUs(bench::threadTimes(service.pid()));
    reading.serviceStatUs = bench::statCpuUs(service.pid());
    reading.publisherUs = bench::ownCpuUs();
    reading.receiverUs = bench::totalUs(bench::threadTimes(receiver.pid()));
    reading.published = counters.published.load();
    std::istringstream answer(receiver.ask("count"));
    std::string word;
    answer >> word >> reading.received;
    return reading;
}

struct Shares {
    double seconds = 0, servicePercent = 0, serviceStatPercent = 0, publisherPercent = 0, receiverPercent = 0;
    double publishedPerSecond = 0, receivedPerSecond = 0;
};

Shares between(const Reading& a, const Reading& b)
{
    Shares shares;
    shares.seconds = std::chrono::duration<double>(b.when - a.when).count();
    auto percent = [&](double before, double after) { return (after - before) / 1e6 / shares.seconds * 100; };
    shares.servicePercent = percent(a.serviceUs, b.serviceUs);
    shares.serviceStatPercent = percent(a.serviceStatUs, b.serviceStatUs);
    shares.publisherPercent = percent(a.publisherUs, b.publisherUs);
    shares.receiverPercent = percent(a.receiverUs, b.receiverUs);
    shares.publishedPerSecond = double(b.published - a.published) / shares.seconds;
    shares.receivedPerSecond = double(b.received - a.received) / shares.seconds;
    return shares;
}

int fail(const char* why)
{
    std::fprintf(stderr, "service share: %s\n", why);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 2 && arguments[0] == "--receive")
        return receive(std::atoi(arguments[1].c_str()));
    auto window = 10s;
    if (arguments.size() == 2 && arguments[0] == "--seconds")
        window = std::chrono::seconds(std::max(1, std::atoi(arguments[1].c_str())));
    else if (!arguments.empty())
        return std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]), 2;

    bench::PrivateSession session;
    auto service = bench::startService();
    if (!service)
        return fail("the service does not start");

    auto device = gpu::CpuDevice::create();
    std::vector<std::shared_ptr<BridgeClient>> clients;
    std::vector<Output> outputs(outputCount);
    for (int i = 0; i < clientCount; ++i) {
        clients.push_back(BridgeClient::create(
            BridgeConfiguration(KESTROW_APP_GROUP, KESTROW_TEAM_ID, KESTROW_SERVICE_BUNDLE_ID, std::nullopt), [] { return true; }));
        for (int j = 0; j < outputsPerClient; ++j)
            outputs[size_t(i * outputsPerClient + j)].output = clients.back()->makeOutput(namePrefix + std::to_string(i) + "." + std::to_string(j));
    }
    // The first nextFrame of each output opens it (once the service listens); its server then appears.
    bool opened = kestrow::testing::eventually([&] {
        for (auto& output : outputs)
            output.output->nextFrame(device, side, side);
        auto servers = framesharing::Directory::servers();
        return servers && std::ranges::count_if(*servers, [](const auto& description) {
            return framesharing::stringEntry(description, framesharing::serverNameKey).value_or("").starts_with(namePrefix);
        }) == outputCount;
    }, 30s);
    if (!opened)
        return fail("not every output opened");
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto receiver = ChildProcess::spawn({ self, "--receive", std::to_string(outputCount) }, ChildProcess::ErrorOutput::inherited);
    if (!receiver || receiver->readLine(60s) != "attached " + std::to_string(outputCount))
        return fail("the receivers do not attach");

    Counters counters;
    // The service with every client, output and receiver in place, and no frames.
    std::this_thread::sleep_for(1s);
    auto idleStart = read(*service, *receiver, counters);
    std::this_thread::sleep_for(window);
    auto idle = between(idleStart, read(*service, *receiver, counters));

    std::vector<std::jthread> renderers;
    for (int i = 0; i < clientCount; ++i) {
        renderers.emplace_back(render, device, std::span(outputs).subspan(size_t(i * outputsPerClient), outputsPerClient),
            std::ref(counters));
    }
    bool everyRing = kestrow::testing::eventually([&] {
        return std::ranges::all_of(outputs, [](const Output& output) { return output.onRing.load(); });
    }, 30s);
    if (!everyRing)
        return fail("not every output's frames went through its ring");
    std::this_thread::sleep_for(1s);
    counters.measuring = true;
    auto start = read(*service, *receiver, counters);
    std::this_thread::sleep_for(window);
    auto busy = between(start, read(*service, *receiver, counters));
    // The same with every client also polling the source list once a second, as an application
    // that shows or receives sources does (its onSources would run on the main queue, which
    // nobody serves here: the lists only queue up).
    for (auto& client : clients)
        client->start();
    std::this_thread::sleep_for(2s);
    auto pollingStart = read(*service, *receiver, counters);
    std::this_thread::sleep_for(window);
    auto polling = between(pollingStart, read(*service, *receiver, counters));
    counters.measuring = false;
    renderers.clear();

    constexpr double target = double(outputCount * framesPerSecond);
    std::printf("service share: %d clients x %d outputs (%ldx%ld, CPU device) at %d fps, %d receivers, %.1f s\n", clientCount,
        outputsPerClient, side, side, framesPerSecond, outputCount, busy.seconds);
    std::printf("  service        %6.2f %% of one vCPU (schedstat), %6.2f %% (/proc stat ticks); with no frames %6.2f %% (%6.2f %%)\n",
        busy.servicePercent, busy.serviceStatPercent, idle.servicePercent, idle.serviceStatPercent);
    std::printf("  service        %6.2f %% (%6.2f %%) while every client also polls the source list once a second\n",
        polling.servicePercent, polling.serviceStatPercent);
    std::printf("  frames         %8.0f published/s (target %.0f), %8.0f received/s; %lu went by request in the window\n",
        busy.publishedPerSecond, target, busy.receivedPerSecond, counters.byRequest.load());
    std::printf("  for scale      publisher process %6.1f %%, receiver process %6.1f %% of one vCPU\n", busy.publisherPercent,
        busy.receiverPercent);
    std::printf("RESULT sys=kestrow variant=service-share clients=%d outputs=%d receivers=%d rate=%d size=%ldx%ld seconds=%.1f "
                "service_pct=%.3f service_stat_pct=%.3f service_idle_pct=%.3f service_polling_pct=%.3f published_fps=%.0f received_fps=%.0f by_request=%lu "
                "prod_pct=%.1f cons_pct=%.1f\n",
        clientCount, outputCount, outputCount, framesPerSecond, side, side, busy.seconds, busy.servicePercent,
        busy.serviceStatPercent, idle.servicePercent, polling.servicePercent, busy.publishedPerSecond, busy.receivedPerSecond, counters.byRequest.load(),
        busy.publisherPercent, busy.receiverPercent);
    return 0;
}
