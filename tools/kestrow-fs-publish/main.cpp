// kestrow-fs-publish: publishes a moving test pattern as a frame server until interrupted.

#include "tools/support/ToolSupport.hpp"

#include "platform/framesharing/FrameServer.hpp"
#include "platform/surface/TestPattern.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace kestrow::framesharing;
using kestrow::TestPattern;

namespace {

// Publishes numbered pattern frames at a steady rate, moving through the given sizes until a
// signal or the frame limit ends the loop. The options are checked completely before the signal
// handlers are set and the server is created. From then on main's loop does all the work: it makes
// a ring when the size changes, borrows a surface, draws the next number into it, publishes it and
// sleeps until the next deadline. The handler shares just one flag with that loop, which ends by
// stopping the server.
constexpr const char* usage = R"(Usage: kestrow-fs-publish --name NAME [options]

Publishes an animated test pattern as a frame server under NAME, until interrupted (Ctrl-C) or
until it has published the requested number of frames.

  --name NAME         server name (required; may be empty)
  --size WxH[,WxH...] frame size, 1 to 8192 per side (default 640x360); with several sizes the
                      server moves on to the next one every --resize-every frames, round and round
  --resize-every N    frames between two sizes (default 30)
  --rate FPS          frames per second, 1 to 1000 (default 30)
  --frames N          stop after N frames (default: run until interrupted)
  --application NAME  application name to list (default: kestrow-fs-publish)
  -h, --help          show this help
  --version           show the version
)";

std::atomic<bool> interrupted = false;

// Does no more than store the flag, since little else is allowed inside a signal handler. The loop
// in main tests it before each frame, so stopping can take about one period: up to a second at
// --rate 1.
void onSignal(int)
{
    interrupted = true;
}


using Size = std::pair<uint32_t, uint32_t>;

// Splits at the first 'x': "640x360" gives {640, 360}. Without an 'x', or with a side that does
// not parse or is outside 1 to 8192, there is no result.
std::optional<Size> parseSize(std::string_view text)
{
    auto x = text.find('x');
    if (x == std::string_view::npos)
        return std::nullopt;
    auto width = ToolSupport::parseNumber<uint32_t>(text.substr(0, x));
    auto height = ToolSupport::parseNumber<uint32_t>(text.substr(x + 1));
    if (!width || !height || *width < 1 || *width > 8192 || *height < 1 || *height > 8192)
        return std::nullopt;
    return std::pair { *width, *height };
}

// One bad size refuses the whole list. A returned list therefore has at least one size, which main
// needs for sizes.front() and for the modulo by sizes.size().
std::optional<std::vector<Size>> parseSizes(std::string_view text)
{
    std::vector<Size> sizes;
    for (;;) {
        auto comma = text.find(',');
        // Without a comma the count is npos, and substr then takes all the remaining text as the
        // last size.
        auto size = parseSize(text.substr(0, comma));
        if (!size)
            return std::nullopt;
        sizes.push_back(*size);
        if (comma == std::string_view::npos)
            return sizes;
        // After a trailing comma, as in "640x360,", the text left is empty; the next round finds
        // no 'x' in it and refuses the list.
        text.remove_prefix(comma + 1);
    }
}

std::string sizeText(Size size)
{
    return std::to_string(size.first) + "x" + std::to_string(size.second);
}



} // namespace

int main(int argc, char** argv)
{
    const ToolSupport tool("kestrow-fs-publish", usage);
    // Optional, so that a missing --name can be told from an empty one, which is allowed.
    std::optional<std::string> name;
    std::vector<Size> sizes { { 640, 360 } };
    uint64_t resizeEvery = 30;
    unsigned rate = 30;
    std::optional<uint64_t> frames;
    FrameServer::Options options { .applicationName = "kestrow-fs-publish" };

    auto ended = tool.parseOptions(argc, argv, [&](std::string_view argument, const std::string& value) -> std::optional<int> {
        if (argument == "--name") {
            name = value;
        } else if (argument == "--size") {
            auto parsed = parseSizes(value);
            if (!parsed)
                return tool.badUsage("--size wants WxH[,WxH...], each side 1 to 8192, not '" + value + "'");
            sizes = std::move(*parsed);
        } else if (argument == "--resize-every") {
            auto parsed = ToolSupport::parseNumber<uint64_t>(value);
            // Zero must be refused here, because the loop divides by this number to choose the
            // size.
            if (!parsed || *parsed == 0)
                return tool.badUsage("--resize-every wants a positive number, not '" + value + "'");
            resizeEvery = *parsed;
        } else if (argument == "--rate") {
            auto parsed = ToolSupport::parseNumber<unsigned>(value);
            // The lower bound also protects the division that turns the rate into a period.
            if (!parsed || *parsed < 1 || *parsed > 1000)
                return tool.badUsage("--rate wants 1 to 1000 frames per second, not '" + value + "'");
            rate = *parsed;
        } else if (argument == "--frames") {
            frames = ToolSupport::parseNumber<uint64_t>(value);
            if (!frames || *frames == 0)
                return tool.badUsage("--frames wants a positive number, not '" + value + "'");
        } else if (argument == "--application") {
            options.applicationName = value;
        } else {
            return tool.badUsage("unknown argument '" + std::string(argument) + "'");
        }
        return std::nullopt;
    });
    if (ended)
        return *ended;
    if (!name)
        return tool.badUsage("--name is required");
    if (auto status = tool.requireSessionRuntime())
        return *status;

    // The handlers are in place before the server exists, so a signal during its creation is
    // remembered: the loop is then never entered and the server is stopped in the usual way.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    auto server = FrameServer::create(*name, options);
    if (!server)
        return tool.fail("cannot create the frame server: " + server.error().message());
    std::cout << "Publishing \"" << *name << "\" as " << (*server)->uuid() << " at " << sizeText(sizes.front())
              << ", " << rate << " frames/s. Ctrl-C stops." << std::endl;

    // Each frame is drawn straight into a surface of the server's ring that no client holds, as
    // the frame the ring will number it: pattern frame n is frame number n, so a receiver can tell
    // that it holds exactly the frame it was told of. A new ring numbers from 1 again. A frame for
    // which clients hold every other surface is skipped (its time passes without a frame).
    auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = std::chrono::steady_clock::now();
    // Empty at first, so it differs from every index and the first turn makes the first ring.
    std::optional<size_t> sizeIndex;
    uint64_t number = 0; // the newest frame number of the ring
    // Counts turns, not published frames: a skipped frame uses up one turn of --frames and of
    // --resize-every as well.
    for (uint64_t frame = 1; !interrupted && (!frames || frame <= *frames); ++frame) {
        // With two sizes and 30 turns each, frames 1 to 30 give index 0, 31 to 60 index 1, and 61
        // is back at 0. A single size gives 0 throughout, so its ring is made once.
        size_t index = ((frame - 1) / resizeEvery) % sizes.size();
        if (index != sizeIndex) {
            // A new ring each time: clients are sent it at once.
            if (auto made = (*server)->makeRing(sizes[index].first, sizes[index].second); !made)
                return tool.fail("cannot allocate " + sizeText(sizes[index]) + " surfaces: " + made.error().message());
            sizeIndex = index;
            number = 0;
        }
        if (auto drawing = (*server)->beginFrame()) {
            // Uses number + 1, not the turn: if frame 5 is out and the next turn is skipped, the
            // one after still draws 6, which is what the ring will call it.
            if (auto drawn = TestPattern::draw(*drawing->surface(), number + 1); !drawn)
                return tool.fail("cannot draw into the surface: " + drawn.error().message());
            number = (*server)->publish(std::move(*drawing));
        }
        // Advances from the previous deadline, not from the current time, so drawing time does not
        // add up to a slower rate. After a late frame the following sleeps are shorter, or absent,
        // until the schedule is caught up.
        next += period;
        std::this_thread::sleep_until(next);
    }
    (*server)->stop();
    std::cout << "Stopped." << std::endl;
    return 0;
}
