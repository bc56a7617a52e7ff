// kestrow-demo-viewer: a client application of the demo. Through KestrowKit it lists the frame
// sources of the machine (telling its user of every change of the list), picks the ones named on
// its command line by server name, and receives each as a texture on its own GPU device for some
// seconds. It checks what the device reads from each texture against the test pattern (which the
// demo's publisher draws on its GPU device and kestrow-fs-publish on the CPU), counts the distinct
// frames it sees, and can save the last whole frame of each as a PNG file.
//
// Frames arrive whole (the viewer holds the frame it reads), so every sample must show exactly
// one frame of the test pattern: the summary counts them ("N of N samples whole"). A frame is told
// from the next by its number modulo 256, which the pattern shows.
//
// Exit status: 0 when every named source arrived as a texture, showed at least one whole frame of
// the test pattern and no sample that was not one; 1 otherwise, 2 for a usage error.

#include "DemoDevice.hpp"
#include "DemoEnvironment.hpp"
#include "DemoOptions.hpp"
#include "tools/support/PngWriter.hpp"
#include "tools/support/ToolSupport.hpp"

#include "kit/BridgeClient.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/gpu/Texture.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/surface/TestPattern.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace kestrow;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* usage = R"(Usage: kestrow-demo-viewer --source NAME [--source NAME ...] [options]

Receives frame sources through KestrowService as textures, for some seconds once every one of
them shows frames (waiting at most 30 s for that).

  --source NAME       server name of a source to receive (one or more)
  --seconds N         how long to watch, 1 to 3600 (default 10)
  --device KIND       auto (Vulkan when present, else CPU), vulkan or cpu (default auto)
  --save DIR          save the last whole frame of each source as DIR/viewer-<name>.png
  -h, --help          show this help
  --version           show the version
)";

constexpr auto sampleInterval = std::chrono::milliseconds(5);
// Starting Vulkan and the service may take a while on a busy machine; the run is timed from the
// moment every source shows frames.
constexpr auto firstFrameTimeout = std::chrono::seconds(30);

struct Options {
    std::vector<std::string> sources;
    std::optional<std::string> saveDirectory;
    DemoOptions common;
};

// The latest list from onSources, which runs on the main queue, for the watching thread.
class SourceBoard {
public:
    void update(std::vector<BridgeSource> sources, bool connected)
    {
        std::lock_guard lock(m_mutex);
        if (sources == m_sources && connected == m_connected)
            return;
        m_sources = std::move(sources);
        m_connected = connected;
        if (!connected) {
            std::cout << "sources: none, the connection to the service is gone" << std::endl;
            return;
        }
        std::cout << "sources (" << m_sources.size() << "):";
        for (const auto& source : m_sources)
            std::cout << " \"" << DemoEnvironment::printable(source.serverName) << "\" of "
                      << DemoEnvironment::printable(source.applicationName) << ";";
        std::cout << std::endl;
    }

    std::optional<std::string> uuidNamed(const std::string& serverName)
    {
        std::lock_guard lock(m_mutex);
        for (const auto& source : m_sources)
            if (source.serverName == serverName)
                return source.uuid;
        return std::nullopt;
    }

private:
    std::mutex m_mutex;
    std::vector<BridgeSource> m_sources;
    bool m_connected = false;
};

// One source the viewer receives, and what it has seen of it: uuid is the source's while it is
// listed, texture the last one received.
struct Watch {
    std::string name;
    std::optional<std::string> uuid;
    bool listed = false;
    std::shared_ptr<gpu::Texture> texture;
    std::optional<uint32_t> lastPhase; // the number, modulo 256, of the last whole frame sampled
    uint64_t samples = 0;
    uint64_t whole = 0;
    uint64_t frames = 0;
    Clock::time_point firstFrame;
    Clock::time_point lastFrame;
};

std::string hexPixel(Surface& surface)
{
    auto memory = surface.map();
    if (!memory || memory->size() < 4)
        return "?";
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", unsigned((*memory)[0]), unsigned((*memory)[1]),
        unsigned((*memory)[2]), unsigned((*memory)[3]));
    return text;
}

void sample(BridgeClient& client, DemoDevice& demo, SourceBoard& board, Watch& watch, Clock::time_point start)
{
    // A source that went away is let go, but its last texture is kept: it still holds the last
    // frame, for the summary and the PNG file.
    auto uuid = board.uuidNamed(watch.name);
    if (uuid != watch.uuid) {
        if (watch.uuid)
            client.stopInput(*watch.uuid);
        watch.uuid = uuid;
    }
    if (!watch.uuid)
        return;
    watch.listed = true;
    auto texture = client.inputTexture(*watch.uuid, demo.device());
    if (!texture)
        return;
    auto now = Clock::now();
    // The textures take turns (one per surface of the source's ring): only the first is news.
    bool arrived = !watch.texture;
    watch.texture = texture;
    auto surface = demo.snapshot(texture);
    if (!surface)
        return;
    ++watch.samples;
    auto phase = TestPattern::shownFrame(*surface);
    if (arrived) {
        std::cout << "texture for \"" << DemoEnvironment::printable(watch.name) << "\" arrived after "
                  << DemoEnvironment::seconds(now - start) << ": " << texture->width() << "x" << texture->height()
                  << " on " << demo.description() << ", first pixel (BGRA) " << hexPixel(*surface) << ", "
                  << (phase ? "a whole frame of the test pattern" : "a frame mid-drawing")
                  << std::endl;
    }
    if (!phase)
        return;
    ++watch.whole;
    if (watch.lastPhase != phase) {
        if (watch.frames == 0)
            watch.firstFrame = now;
        ++watch.frames;
        watch.lastFrame = now;
    }
    watch.lastPhase = phase;
}

std::string fileNameFor(const std::string& name)
{
    std::string slug;
    for (unsigned char c : name)
        slug += std::isalnum(c) ? char(std::tolower(c)) : '-';
    return "viewer-" + (slug.empty() ? std::string("unnamed") : slug) + ".png";
}

// The source's current frame, saved once the device reads it as the test pattern (a few tries: a
// snapshot may fail).
std::optional<std::string> save(DemoDevice& demo, const Watch& watch, const std::string& directory)
{
    if (!watch.texture)
        return std::nullopt;
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto surface = demo.snapshot(watch.texture);
        if (surface && TestPattern::shownFrame(*surface)) {
            auto memory = surface->map();
            if (!memory)
                return std::nullopt;
            auto path = directory + "/" + fileNameFor(watch.name);
            auto problem = PngWriter::write(path, surface->width(), surface->height(), surface->bytesPerRow(), *memory);
            if (!problem.empty()) {
                std::cerr << "kestrow-demo-viewer: cannot write " << path << ": " << problem << "\n";
                return std::nullopt;
            }
            return path;
        }
        std::this_thread::sleep_for(sampleInterval);
    }
    return std::nullopt;
}

int view(const Options& options, DemoDevice& demo)
{
    SourceBoard board;
    auto client = BridgeClient::create(DemoEnvironment::configuration(), [] { return true; });
    client->onSources = [&board](std::vector<BridgeSource> sources, bool connected) {
        board.update(std::move(sources), connected);
    };

    std::vector<Watch> watches;
    for (const auto& name : options.sources) {
        Watch watch;
        watch.name = name;
        watches.push_back(std::move(watch));
    }

    // onSources runs on the main queue, which this thread serves while another one watches.
    std::thread watcher([&] {
        const auto start = Clock::now();
        const auto duration = std::chrono::seconds(options.common.seconds);
        auto end = start + firstFrameTimeout + duration;
        bool allShowing = false;
        while (Clock::now() < end) {
            for (auto& watch : watches)
                sample(*client, demo, board, watch, start);
            if (!allShowing && std::ranges::all_of(watches, [](const Watch& watch) { return watch.frames > 0; })) {
                allShowing = true;
                end = Clock::now() + duration;
            }
            std::this_thread::sleep_for(sampleInterval);
        }
        dispatch::stopMain();
    });
    client->start();
    dispatch::runMain();
    watcher.join();

    bool allSeen = true;
    for (auto& watch : watches) {
        std::cout << "summary: received \"" << DemoEnvironment::printable(watch.name) << "\": ";
        if (watch.whole != watch.samples)
            allSeen = false;
        if (!watch.texture || watch.whole == 0) {
            allSeen = false;
            std::cout << (watch.texture ? "a texture, but never a whole frame of the test pattern"
                                        : (watch.listed ? "listed, but no texture came" : "never listed"))
                      << std::endl;
            continue;
        }
        std::cout << watch.texture->width() << "x" << watch.texture->height() << ", the test pattern, " << watch.frames
                  << " distinct frames";
        std::chrono::duration<double> span = watch.lastFrame - watch.firstFrame;
        if (watch.frames > 1 && span.count() > 0)
            std::cout << " (" << int((watch.frames - 1) / span.count() + 0.5) << " frames/s)";
        std::cout << ", " << watch.whole << " of " << watch.samples << " samples whole";
        if (options.saveDirectory) {
            if (auto path = save(demo, watch, *options.saveDirectory))
                std::cout << ", saved as " << *path;
            else
                std::cout << ", not saved";
        }
        std::cout << std::endl;
    }
    // Everything made on the device goes before the device itself.
    watches.clear();
    client.reset();
    return allSeen ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const ToolSupport tool("kestrow-demo-viewer", usage);
    Options options;
    auto ended = tool.parseOptions(argc, argv, [&](std::string_view argument, const std::string& value) -> std::optional<int> {
        if (argument == "--source") {
            options.sources.push_back(value);
        } else if (std::optional<int> status; options.common.take(tool, argument, value, status)) {
            return status;
        } else if (argument == "--save") {
            options.saveDirectory = value;
        } else {
            return tool.badUsage("unknown argument '" + std::string(argument) + "'");
        }
        return std::nullopt;
    });
    if (ended)
        return *ended;
    if (options.sources.empty())
        return tool.badUsage("give at least one --source");

    std::cout << DemoEnvironment::describe(DemoEnvironment::runtimeView()) << std::endl;
    auto demo = DemoDevice::open(options.common.device);
    if (!demo)
        return tool.fail(demo.error());
    std::cout << "sampling on " << (*demo)->description() << std::endl;
    return view(options, **demo);
}
