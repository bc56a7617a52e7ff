// kestrow-demo-publisher: a client application of the demo. Through KestrowKit it publishes an
// animated test pattern under a server name for some seconds, drawing every frame on its GPU
// device straight into the service's shared surface, and tells its user how it went.
//
// The kit hands out a frame only while someone watches the output, so the pattern starts moving
// when the first receiver attaches. Exit status: 0 when at least one frame went out and none
// failed, 1 otherwise, 2 for a usage error.

#include "DemoDevice.hpp"
#include "DemoEnvironment.hpp"
#include "DemoOptions.hpp"
#include "tools/support/ToolSupport.hpp"

#include "kit/BridgeClient.hpp"
#include "kit/BridgeOutput.hpp"
#include "platform/gpu/CommandBuffer.hpp"
#include "platform/gpu/Texture.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

using namespace kestrow;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* usage = R"(Usage: kestrow-demo-publisher [options]

Publishes an animated test pattern through KestrowService for some seconds once a receiver
watches it (waiting at most 30 s for one).

  --name NAME         server name of the output (default "Demo Pattern")
  --seconds N         how long to publish, 1 to 3600 (default 10)
  --rate FPS          at most this many frames per second, 1 to 1000 (default 60)
  --device KIND       auto (Vulkan when present, else CPU), vulkan or cpu (default auto)
  -h, --help          show this help
  --version           show the version
)";

// Starting Vulkan and the service may take a while on a busy machine; the run is timed from the
// first frame out.
constexpr auto firstFrameTimeout = std::chrono::seconds(30);
constexpr uint32_t width = 640;
constexpr uint32_t height = 360;

struct Options {
    std::string name = "Demo Pattern";
    unsigned rate = 60;
    DemoOptions common;
};

// Counted on the device's completion thread; shared so that a late buffer finds it alive.
struct Completions {
    std::atomic<uint64_t> completed = 0;
    std::atomic<uint64_t> failed = 0;
};

int publish(const ToolSupport& tool, const Options& options, DemoDevice& demo)
{
    auto client = BridgeClient::create(DemoEnvironment::configuration(), [] { return true; });
    auto output = client->makeOutput(options.name);
    auto completions = std::make_shared<Completions>();

    const auto start = Clock::now();
    auto end = start + firstFrameTimeout;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / options.rate);
    std::optional<Clock::time_point> first;
    Clock::time_point last = start;
    auto next = start;
    auto nextReport = start;
    uint64_t handedOut = 0;
    bool toldWaiting = false;
    int status = 0;

    while (Clock::now() < end) {
        auto frame = output->nextFrame(demo.device(), width, height);
        auto now = Clock::now();
        if (!frame) {
            if (!first && !toldWaiting && now - start > std::chrono::milliseconds(500)) {
                std::cout << "no frame yet: the kit hands one out once the service is reached and someone watches \""
                          << options.name << "\"" << std::endl;
                toldWaiting = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        auto buffer = demo.encodePattern(frame->texture(), handedOut + 1);
        if (!buffer) {
            status = tool.fail("cannot draw into the output's texture");
            break;
        }
        buffer->addCompletedHandler([completions](gpu::CommandBuffer& finished) {
            if (finished.status() == gpu::CommandBufferStatus::completed)
                ++completions->completed;
            else
                ++completions->failed;
        });
        frame->publish(buffer);
        buffer->commit();
        ++handedOut;
        last = now;
        if (!first) {
            first = now;
            end = now + std::chrono::seconds(options.common.seconds);
            next = now;
            nextReport = now + std::chrono::seconds(2);
            std::cout << "first frame out after " << DemoEnvironment::seconds(now - start) << ": a receiver is watching; "
                      << width << "x" << height << " drawn into the service's surface, no copy" << std::endl;
        } else if (now >= nextReport) {
            nextReport += std::chrono::seconds(2);
            std::cout << handedOut << " frames so far" << std::endl;
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    output->close();

    // The last frames are still on the GPU: count them too.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (completions->completed + completions->failed < handedOut && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint64_t completed = completions->completed;
    uint64_t failed = completions->failed;

    std::cout << "summary: published " << completed << " frames of " << width << "x" << height;
    if (first && completed > 1) {
        std::chrono::duration<double> span = last - *first;
        std::cout << " in " << DemoEnvironment::seconds(span) << " (" << int((completed - 1) / span.count() + 0.5)
                  << " frames/s)";
    }
    std::cout << " on " << demo.description();
    if (failed)
        std::cout << "; " << failed << " frames failed on the device";
    std::cout << std::endl;
    if (status == 0 && (completed == 0 || failed != 0))
        status = tool.fail(completed == 0 ? "no frame went out: nobody watched, or the service was not reached"
                                          : "frames failed on the device");
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const ToolSupport tool("kestrow-demo-publisher", usage);
    Options options;
    auto ended = tool.parseOptions(argc, argv, [&](std::string_view argument, const std::string& value) -> std::optional<int> {
        if (argument == "--name") {
            options.name = value;
        } else if (argument == "--rate") {
            auto parsed = ToolSupport::parseNumber<unsigned>(value);
            if (!parsed || *parsed < 1 || *parsed > 1000)
                return tool.badUsage("--rate wants 1 to 1000 frames per second, not '" + value + "'");
            options.rate = *parsed;
        } else if (std::optional<int> status; options.common.take(tool, argument, value, status)) {
            return status;
        } else {
            return tool.badUsage("unknown argument '" + std::string(argument) + "'");
        }
        return std::nullopt;
    });
    if (ended)
        return *ended;

    std::cout << DemoEnvironment::describe(DemoEnvironment::runtimeView()) << std::endl;
    auto demo = DemoDevice::open(options.common.device);
    if (!demo)
        return tool.fail(demo.error());
    std::cout << "drawing on " << (*demo)->description() << std::endl;
    return publish(tool, options, **demo);
}
