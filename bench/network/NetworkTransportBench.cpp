// Frames to another machine with GStreamer's own transports, measured: a frame server in this
// process publishes a moving test pattern; the README's sender pipeline (kestrowsrc, then RTP over
// UDP or SRT) runs on the near end of a link, its receiver pipeline on the far end, and kestrowsink
// there republishes what arrives as a source of its own, to which this process attaches as a
// client. The link is two network namespaces joined by a veth pair (as two machines on one
// Ethernet link; root only), or loopback.
//
// Method. Each frame carries its number as a row of black and white blocks over the pattern,
// coarse enough to survive a lossy codec; right before publish the number's CLOCK_MONOTONIC time
// is noted. The far client notes when each republished frame arrives (its new-frame hook, on
// CLOCK_MONOTONIC of the same machine) and reads the number back from the blocks. Over a window
// after a warm-up:
//   - latency median and p99 (ms): arrival far away less publication here, for every frame
//     published in the window that arrived;
//   - frames published, arrived, and (raw payloads) torn: arrived but not pixel for pixel the
//     frame sent, as when a packet was lost. A worker thread compares every frame it can take
//     without holding back the next arrival; the figure counts among those it compared;
//   - bytes on the wire per second, headers included, from the near interface's counter (veth:
//     near to far only; the far side's is printed as "back": SRT's acknowledgements, say). On
//     loopback the counter is all of lo's traffic, both ways, whoever sends it;
//   - CPU of the sender's and the receiver's gst-launch-1.0 (% of one core, /proc/<pid>/stat).
// Every transport prints a human line and a RESULT line of key=value pairs.
//
// Usage: kestrow_network_transport_bench [--size WxH] [--rate FPS] [--seconds N] [--warmup N]
//            [--transports RtpRaw,RtpVp8,SrtRaw,SrtVp8] [--mtu BYTES] [--link namespaces|loopback]
//            [--vp8-bitrate BITS] [--srt-latency MS]
// Defaults: 1920x1080, 30 frames/s, 10 s after 2 s, every transport, veth MTU 9000 (jumbo frames;
// 1500 is the common Ethernet one), namespaces when root may make them, 8 Mbit/s, 40 ms.

#include "tests/gstreamer/NetworkLink.hpp"
#include "tests/gstreamer/NetworkTransport.hpp"

#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/FrameRing.hpp"
#include "platform/framesharing/FrameSequence.hpp"
#include "platform/framesharing/FrameServer.hpp"
#include "platform/framesharing/SourceSelector.hpp"
#include "platform/surface/TestPattern.hpp"
#include "platform/system/testing/ChildProcess.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include "bench/CommaSeparated.hpp"
#include "bench/Percentile.hpp"
#include "bench/ThreadTimes.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kestrow;
using kestrow::testing::ChildProcess;
using kestrow::testing::NetworkLink;
using kestrow::testing::NetworkTransport;
using Clock = std::chrono::steady_clock;
using Side = NetworkLink::Side;

namespace {

// The frame number's 16 bits, most significant first, as blocks along the top of the frame.
class FrameCode {
public:
    static constexpr uint32_t bits = 16;

    explicit FrameCode(uint32_t width)
        : m_block(std::min<uint32_t>(64, width / bits))
    {
    }

    bool fits(const Surface& surface) const { return m_block >= 8 && surface.height() >= m_block; }
    uint32_t rows() const { return m_block; }

    void draw(Surface& surface, std::byte* pixels, uint64_t number) const
    {
        for (uint32_t bit = 0; bit < bits; ++bit) {
            auto level = std::byte(((number >> (bits - 1 - bit)) & 1) ? 0xf0 : 0x10);
            for (uint32_t y = 0; y < m_block; ++y) {
                std::byte* row = pixels + size_t(y) * surface.bytesPerRow() + size_t(bit) * m_block * 4;
                std::memset(row, int(level), size_t(m_block) * 4);
                for (uint32_t x = 0; x < m_block; ++x)
                    row[x * 4 + 3] = std::byte(0xff);
            }
        }
    }

    // The green level in the middle of each block decides its bit: a codec blurs the edges only.
    uint64_t read(const Surface& surface, const std::byte* pixels) const
    {
        uint64_t number = 0;
        for (uint32_t bit = 0; bit < bits; ++bit) {
            uint64_t sum = 0;
            uint32_t count = 0;
            for (uint32_t y = m_block / 4; y < m_block * 3 / 4; ++y)
                for (uint32_t x = m_block / 4; x < m_block * 3 / 4; ++x, ++count)
                    sum += uint8_t(pixels[size_t(y) * surface.bytesPerRow() + (size_t(bit) * m_block + x) * 4 + 1]);
            number = (number << 1) | (sum / count >= 0x80 ? 1 : 0);
        }
        return number;
    }

private:
    uint32_t m_block;
};

// Whether the frame below the code is pattern frame `number`, pixel for pixel.
bool wholePatternBelowCode(const Surface& surface, const std::byte* pixels, uint32_t codeRows, uint64_t number)
{
    for (uint32_t y = codeRows; y < surface.height(); ++y) {
        const std::byte* row = pixels + size_t(y) * surface.bytesPerRow();
        for (uint32_t x = 0; x < surface.width(); ++x)
            if (std::memcmp(row + size_t(x) * 4, TestPattern::pixel(x, y, number).data(), 4) != 0)
                return false;
    }
    return true;
}

struct Arrival {
    uint64_t number = 0;
    uint64_t nanoseconds = 0;
};

// The far end's republished source, as this process receives it: every arrival noted on the
// FrameSharingQueue as soon as it is told of, and, for raw payloads, frames compared on a worker
// of their own, one at a time (a frame that comes while the worker is busy is not compared).
class FarReceiver {
public:
    FarReceiver(uint32_t width, bool compare)
        : m_code(width)
        , m_compare(compare)
    {
        if (m_compare)
            m_worker = std::thread([this] { compareFrames(); });
    }

    ~FarReceiver()
    {
        if (m_client)
            m_client->stop();
        {
            std::lock_guard lock(m_mutex);
            m_ending = true;
        }
        m_changed.notify_all();
        if (m_worker.joinable())
            m_worker.join();
    }

    bool attach(const framesharing::Description& description)
    {
        auto client = framesharing::FrameClient::create(description, {}, [this](framesharing::FrameClient& client) { arrived(client); });
        if (!client)
            return false;
        m_client = std::move(*client);
        return true;
    }

    std::vector<Arrival> arrivals()
    {
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }

    // The numbers of the frames compared, each with whether it was whole.
    std::vector<std::pair<uint64_t, bool>> compared()
    {
        std::lock_guard lock(m_mutex);
        return m_compared;
    }

private:
    // On the FrameSharingQueue; the client's hook runs one at a time, so the sequence is its own.
    void arrived(framesharing::FrameClient& client)
    {
        auto frame = m_sequence.takeNewest(client);
        if (!frame)
            return;
        uint64_t now = framesharing::ring::monotonicNanoseconds();
        Surface& surface = *frame->held->surface();
        auto pixels = surface.map();
        if (!pixels || !m_code.fits(surface))
            return;
        uint64_t number = m_code.read(surface, pixels->data());
        std::lock_guard lock(m_mutex);
        m_arrivals.push_back({ number, now });
        if (m_compare && !m_pending) {
            m_pending = std::move(frame->held);
            m_pendingNumber = number;
            m_changed.notify_all();
        }
    }

    void compareFrames()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_ending || m_pending != nullptr; });
            if (m_ending)
                return;
            auto held = m_pending;
            uint64_t number = m_pendingNumber;
            lock.unlock();
            Surface& surface = *held->surface();
            auto pixels = surface.map();
            bool whole = pixels && wholePatternBelowCode(surface, pixels->data(), m_code.rows(), number);
            held.reset();
            lock.lock();
            m_pending.reset();
            m_compared.emplace_back(number, whole);
        }
    }

    const FrameCode m_code;
    const bool m_compare;
    std::shared_ptr<framesharing::FrameClient> m_client;
    framesharing::FrameSequence m_sequence;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Arrival> m_arrivals;
    std::shared_ptr<const framesharing::HeldFrame> m_pending;
    uint64_t m_pendingNumber = 0;
    std::vector<std::pair<uint64_t, bool>> m_compared;
    bool m_ending = false;
    std::thread m_worker;
};

struct Options {
    uint32_t width = 1920;
    uint32_t height = 1080;
    uint32_t rate = 30;
    double seconds = 10;
    double warmup = 2;
    std::vector<std::string> transports;
    uint32_t mtu = 9000;
    std::string link = "namespaces";
    uint32_t vp8Bitrate = 8'000'000;
    uint32_t srtLatency = 40;
};

std::optional<Options> parse(int argc, char** argv)
try {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            return std::nullopt;
        std::string value = argv[++i];
        if (option == "--size") {
            if (std::sscanf(value.c_str(), "%ux%u", &options.width, &options.height) != 2)
                return std::nullopt;
        } else if (option == "--rate") {
            options.rate = uint32_t(std::stoul(value));
        } else if (option == "--seconds") {
            options.seconds = std::stod(value);
        } else if (option == "--warmup") {
            options.warmup = std::stod(value);
        } else if (option == "--transports") {
            options.transports = bench::commaSeparated(value);
        } else if (option == "--mtu") {
            options.mtu = uint32_t(std::stoul(value));
        } else if (option == "--link") {
            options.link = value;
        } else if (option == "--vp8-bitrate") {
            options.vp8Bitrate = uint32_t(std::stoul(value));
        } else if (option == "--srt-latency") {
            options.srtLatency = uint32_t(std::stoul(value));
        } else {
            return std::nullopt;
        }
    }
    // The frames' numbers are drawn in 16 bits.
    if (options.rate == 0 || options.width == 0 || options.height == 0
        || (options.warmup + options.seconds) * options.rate >= double(1 << FrameCode::bits))
        return std::nullopt;
    return options;
} catch (const std::logic_error&) {
    // std::stoul and std::stod on a value that is not a number (invalid_argument) or too large
    // (out_of_range): a usage error like any other, not an uncaught exception that aborts.
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const auto& argument : arguments)
        text += (text.empty() ? "" : " ") + (argument.find_first_of(" ()&") == std::string::npos ? argument : "'" + argument + "'");
    return text;
}

std::optional<framesharing::Description> waitForSource(const framesharing::SourceSelector& selector,
    std::chrono::milliseconds timeout)
{
    std::optional<framesharing::Description> found;
    kestrow::testing::eventually([&] {
        if (auto servers = framesharing::Directory::servers())
            found = selector.first(*servers);
        return found.has_value();
    }, timeout);
    return found;
}

// One transport's run; false when it could not be set up.
bool measure(const NetworkTransport& transport, NetworkLink& link, const Options& options)
{
    NetworkTransport::Settings settings { .width = options.width, .height = options.height, .linkMtu = options.mtu,
        .vp8BitsPerSecond = options.vp8Bitrate, .srtLatencyMilliseconds = options.srtLatency };
    auto port = link.freeUdpPort();
    if (!port)
        return false;
    NetworkTransport::Endpoint endpoint { link.address(transport.senderListens() ? Side::near : Side::far), *port };

    auto server = framesharing::FrameServer::create("Near", { .applicationName = "kestrow-network-bench" });
    if (!server || !(*server)->makeRing(options.width, options.height)) {
        std::fprintf(stderr, "cannot publish the near source\n");
        return false;
    }
    FrameCode code(options.width);

    auto launch = [](std::vector<std::string> pipeline) {
        pipeline.insert(pipeline.begin(), { GST_LAUNCH, "-q" });
        return pipeline;
    };
    auto sending = link.on(Side::near, launch(transport.sender("Near", endpoint, settings)));
    auto receiving = link.on(Side::far, launch(transport.receiver("Far", endpoint, settings)));
    std::printf("\n%s\n  sender:   %s\n  receiver: %s\n", transport.name.c_str(), joined(sending).c_str(), joined(receiving).c_str());
    auto listener = ChildProcess::spawn(transport.senderListens() ? sending : receiving, ChildProcess::ErrorOutput::inherited);
    if (!listener || !kestrow::testing::eventually([&] { return NetworkLink::udpPortBound(listener->pid(), *port); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the listening end did not bind its port\n");
        return false;
    }
    auto caller = ChildProcess::spawn(transport.senderListens() ? receiving : sending, ChildProcess::ErrorOutput::inherited);
    auto far = waitForSource({ .serverName = "Far", .applicationName = "gst-launch-1.0" }, std::chrono::seconds(30));
    FarReceiver receiver(options.width, transport.exact());
    if (!caller || !far || !receiver.attach(*far)) {
        std::fprintf(stderr, "the far end's source did not appear\n");
        return false;
    }
    auto& sender = transport.senderListens() ? listener : caller;
    auto& receiverProcess = transport.senderListens() ? caller : listener;

    // Publishing at the rate; the time of each frame published in the window, by its number.
    std::map<uint64_t, uint64_t> published;
    auto period = std::chrono::nanoseconds(1'000'000'000 / options.rate);
    uint64_t warmupFrames = uint64_t(options.warmup * options.rate);
    uint64_t windowFrames = uint64_t(options.seconds * options.rate);
    uint64_t skipped = 0;
    uint64_t bytesNear = 0, bytesFar = 0;
    double cpuSender = 0, cpuReceiver = 0;
    uint64_t windowStart = 0, windowEnd = 0;
    auto next = Clock::now();
    for (uint64_t number = 1; number <= warmupFrames + windowFrames; ++number) {
        if (number == warmupFrames + 1) {
            bytesNear = link.bytesSent(Side::near).value_or(0);
            bytesFar = link.bytesSent(Side::far).value_or(0);
            cpuSender = bench::statCpuUs(sender->pid());
            cpuReceiver = bench::statCpuUs(receiverProcess->pid());
            windowStart = framesharing::ring::monotonicNanoseconds();
        }
        if (auto drawing = (*server)->beginFrame()) {
            Surface& surface = *drawing->surface();
            auto pixels = surface.map();
            if (!pixels || !TestPattern::draw(surface, number) || !code.fits(surface))
                return false;
            code.draw(surface, pixels->data(), number);
            uint64_t now = framesharing::ring::monotonicNanoseconds();
            if ((*server)->publish(std::move(*drawing), now) != 0 && number > warmupFrames)
                published[number] = now;
        } else if (number > warmupFrames) {
            ++skipped;
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    windowEnd = framesharing::ring::monotonicNanoseconds();
    uint64_t sentNear = link.bytesSent(Side::near).value_or(0) - bytesNear;
    uint64_t sentFar = link.bytesSent(Side::far).value_or(0) - bytesFar;
    double senderCpu = bench::statCpuUs(sender->pid()) - cpuSender;
    double receiverCpu = bench::statCpuUs(receiverProcess->pid()) - cpuReceiver;
    // Frames still on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500) + std::chrono::milliseconds(options.srtLatency * 2));

    // A number that a codec garbled reads as another frame's, or as none published: such an
    // arrival is counted apart, never as a latency.
    std::vector<double> latencies;
    std::map<uint64_t, bool> arrived;
    uint64_t misread = 0;
    for (const auto& arrival : receiver.arrivals()) {
        auto sent = published.find(arrival.number);
        if (sent != published.end() && arrived[arrival.number])
            continue;
        if (sent == published.end() || arrival.nanoseconds < sent->second) {
            misread += arrival.number <= warmupFrames ? 0 : 1;
            continue;
        }
        arrived[arrival.number] = true;
        latencies.push_back(double(arrival.nanoseconds - sent->second) / 1e6);
    }
    uint64_t comparedCount = 0, tornCount = 0;
    for (auto [number, whole] : receiver.compared()) {
        if (published.contains(number)) {
            ++comparedCount;
            tornCount += whole ? 0 : 1;
        }
    }
    double window = double(windowEnd - windowStart) / 1e9;
    double wire = double(sentNear) / window;
    double back = double(sentFar) / window;
    double median = bench::percentile(latencies, 50);
    double p99 = bench::percentile(latencies, 99);
    std::string torn = transport.exact() ? std::to_string(tornCount) + "/" + std::to_string(comparedCount) : "-";
    std::printf("  %zu published, %zu arrived, torn %s; latency median %.2f ms, p99 %.2f ms; wire %.1f MB/s (%.0f Mbit/s), "
                "back %.2f MB/s; CPU sender %.0f%%, receiver %.0f%%\n",
        published.size(), latencies.size(), torn.c_str(), median, p99, wire / 1e6, wire * 8 / 1e6, back / 1e6,
        senderCpu / 1e4 / window, receiverCpu / 1e4 / window);
    std::string linkName = link.description() == "loopback" ? "loopback" : "veth-mtu" + std::to_string(options.mtu);
    std::printf("RESULT sys=gst-%s link=%s size=%ux%u rate=%u published=%zu arrived=%zu skipped=%llu misread=%llu torn=%llu compared=%llu "
                "lat_med_ms=%.3f lat_p99_ms=%.3f wire_MBps=%.2f wire_Mbps=%.1f back_MBps=%.3f sender_cpu_pct=%.1f "
                "receiver_cpu_pct=%.1f\n",
        transport.name.c_str(), linkName.c_str(),
        options.width, options.height, options.rate, published.size(), latencies.size(), (unsigned long long)skipped,
        (unsigned long long)misread, (unsigned long long)tornCount, (unsigned long long)comparedCount, median, p99, wire / 1e6, wire * 8 / 1e6, back / 1e6,
        senderCpu / 1e4 / window, receiverCpu / 1e4 / window);
    std::fflush(stdout);
    (*server)->stop();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: kestrow_network_transport_bench [--size WxH] [--rate FPS] [--seconds N] [--warmup N]\n"
                             "           [--transports RtpRaw,RtpVp8,SrtRaw,SrtVp8] [--mtu BYTES] [--link namespaces|loopback]\n"
                             "           [--vp8-bitrate BITS] [--srt-latency MS]\n");
        return 2;
    }
    // A runtime directory of the run's own: the sources it makes are nobody else's to see.
    kestrow::testing::TemporaryDirectory runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::setenv("GST_PLUGIN_PATH", KESTROW_GST_PLUGIN_DIR, 1);

    std::unique_ptr<NetworkLink> link;
    if (options->link == "namespaces") {
        auto made = NetworkLink::namespaces(options->mtu);
        if (made)
            link = std::move(*made);
        else
            std::printf("no namespaces (%s): over loopback instead\n", made.error().c_str());
    }
    if (!link)
        link = NetworkLink::loopback();
    std::printf("GStreamer's network transports, %ux%u at %u frames/s, %s, %.0f s after %.0f s of warm-up\n", options->width,
        options->height, options->rate, link->description().c_str(), options->seconds, options->warmup);

    bool allRan = true;
    for (const auto& transport : NetworkTransport::all()) {
        if (!options->transports.empty() && std::ranges::find(options->transports, transport.name) == options->transports.end())
            continue;
        allRan = measure(transport, *link, *options) && allRan;
    }
    return allRan ? 0 : 1;
}
