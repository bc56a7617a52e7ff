// kestrow-fs-receive: attaches to a frame server by UUID or name and saves frames as PNG files.

#include "PngWriter.hpp"
#include "ToolSupport.hpp"

#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/ServerUuid.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace kestrow::framesharing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* usage = R"(Usage: kestrow-fs-receive (--uuid UUID | --name NAME) --output FILE.png [options]

Waits for a frame server, receives frames from it and saves them as PNG files.

  --uuid UUID         the server's UUID, as kestrow-fs-list shows it
  --name NAME         the first server (in the order they appeared) with this server name
  --output FILE.png   where to save the frame; with --frames N > 1 the files are
                      FILE-1.png ... FILE-N.png
  --frames N          how many new frames to save (default 1)
  --timeout SECONDS   how long to wait for the server and for each frame (default 10)
  -h, --help          show this help
  --version           show the version
)";




// Polls the directory until a server's entry under key equals wanted. The deadline is tested after
// a look, so there is at least one look, and the wait can overrun by about one pause and one
// listing.
std::optional<Description> findServer(std::string_view key, const std::string& wanted, Clock::time_point deadline)
{
    for (;;) {
        // A listing that fails counts as one without the server: the next round tries again until
        // the deadline.
        if (auto servers = Directory::servers()) {
            for (auto& description : *servers)
                if (stringEntry(description, key) == wanted)
                    return std::move(description);
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Puts the index before the extension: "shots/a.png" with index 2 becomes "shots/a-2.png".
std::string numberedPath(const std::string& path, uint64_t index)
{
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a directory, not to an extension: "out.d/frame" with
    // index 2 becomes "out.d/frame-2", where a split at that dot would name another directory.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + "-" + std::to_string(index);
    return path.substr(0, dot) + "-" + std::to_string(index) + path.substr(dot);
}

// One frame held apart from the server's later drawing. The surface is kept for its width, height
// and row length, which describe how pixels is laid out.
struct FrameCopy {
    uint64_t number = 0;
    std::shared_ptr<kestrow::Surface> surface;
    std::vector<std::byte> pixels;
};

// The newest frame's pixels. The server draws its next frame into the same surface, so a copy
// made while it draws would mix two frames: a copy is kept once a second read agrees with it and
// no newer frame was announced meanwhile. A server that redraws faster than a frame can be copied
// gets its last copy saved as it is.
std::expected<FrameCopy, std::string> copyNewestFrame(FrameClient& client)
{
    // When no round gives a settled copy, the loop runs out and the last round's copy is returned
    // as a success.
    constexpr int attempts = 8;
    FrameCopy copy;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Number and surface come from one call, so they belong together. They are fetched anew in
        // each round because the server may have moved to another surface, perhaps of another
        // size.
        auto [number, surface] = client.newestFrame();
        copy.number = number;
        copy.surface = std::move(surface);
        if (!copy.surface)
            return std::unexpected("the server went away");
        auto memory = copy.surface->map();
        if (!memory)
            return std::unexpected("cannot map the frame: " + memory.error().message());
        // The size_t cast widens the product before it is taken. The mapping must hold at least
        // that many bytes, as first() does not report a shorter one.
        auto bytes = memory->first(size_t(copy.surface->bytesPerRow()) * copy.surface->height());
        copy.pixels.assign(bytes.begin(), bytes.end());
        // The number is read after the comparison, so a frame announced while the bytes were being
        // compared also leads to another round.
        if (std::ranges::equal(copy.pixels, bytes) && client.newestFrameNumber() == copy.number)
            break;
    }
    return copy;
}

} // namespace

int main(int argc, char** argv)
{
    const ToolSupport tool("kestrow-fs-receive", usage);
    std::optional<std::string> uuid;
    std::optional<std::string> name;
    std::optional<std::string> output;
    uint64_t frames = 1;
    uint64_t timeoutSeconds = 10;

    auto ended = tool.parseOptions(argc, argv, [&](std::string_view argument, const std::string& value) -> std::optional<int> {
        if (argument == "--uuid") {
            // Servers are named by UUIDs of one exact form; any other text would be waited for in vain.
            if (!isServerUuid(value))
                return tool.badUsage("--uuid wants a server's UUID as kestrow-fs-list shows it (36 lower-case "
                                     "hexadecimal digits and hyphens), not '" + value + "'");
            uuid = value;
        } else if (argument == "--name") {
            name = value;
        } else if (argument == "--output") {
            output = value;
        } else if (argument == "--frames") {
            auto parsed = ToolSupport::parseNumber<uint64_t>(value);
            // A count of 0 would skip the saving loop and end in success without a file, so it is
            // refused here.
            if (!parsed || *parsed == 0 || *parsed > 100000)
                return tool.badUsage("--frames wants 1 to 100000, not '" + value + "'");
            frames = *parsed;
        } else if (argument == "--timeout") {
            auto parsed = ToolSupport::parseNumber<uint64_t>(value);
            if (!parsed || *parsed == 0 || *parsed > 86400)
                return tool.badUsage("--timeout wants 1 to 86400 seconds, not '" + value + "'");
            timeoutSeconds = *parsed;
        } else {
            return tool.badUsage("unknown argument '" + std::string(argument) + "'");
        }
        return std::nullopt;
    });
    // A value here is the exit status to end with, for instance after a refused option.
    if (ended)
        return *ended;
    // Equal answers mean that both were given or neither was, so one test covers the two mistakes.
    if (uuid.has_value() == name.has_value())
        return tool.badUsage("give exactly one of --uuid and --name");
    if (!output)
        return tool.badUsage("--output is required");
    if (auto status = tool.requireSessionRuntime())
        return *status;

    auto timeout = std::chrono::seconds(timeoutSeconds);
    // The timeout applies to this search and then afresh to each frame: with 10 seconds and 3
    // frames, the waits alone can add up to about 40 seconds.
    auto description = uuid ? findServer(uuidKey, *uuid, Clock::now() + timeout) : findServer(serverNameKey, *name, Clock::now() + timeout);
    if (!description)
        return tool.fail("no frame server " + (uuid ? "with UUID " + *uuid : "named \"" + *name + "\"") + " appeared within "
            + std::to_string(timeoutSeconds) + " s");

    // Both are declared before the client, so they are destroyed after it: the client's handler
    // uses them by reference.
    std::mutex mutex;
    std::condition_variable arrived;
    auto client = FrameClient::create(*description, {}, [&](FrameClient&) {
        std::lock_guard lock(mutex);
        arrived.notify_all();
    });
    if (!client)
        return tool.fail("cannot attach to the server: " + client.error().message());

    // Frame numbers above this one count as new. Starting at 0 means a frame the server drew
    // before the client attached is saved too, without waiting for the next.
    uint64_t lastSaved = 0;
    for (uint64_t saved = 1; saved <= frames; ++saved) {
        {
            // The handler only tells of frames; a server that goes away is noticed by polling.
            std::unique_lock lock(mutex);
            auto deadline = Clock::now() + timeout;
            // The number is tested before validity and deadline, so a frame that has already been
            // announced ends the wait even if the server has gone since.
            while ((*client)->newestFrameNumber() <= lastSaved) {
                if (!(*client)->isValid())
                    return tool.fail("the server went away");
                if (Clock::now() >= deadline)
                    return tool.fail("no new frame within " + std::to_string(timeoutSeconds) + " s");
                // The wait gives up the mutex, which lets the handler in. Its 100 ms limit also
                // bounds the delay after a missed notification, and sets how often validity and
                // deadline are looked at.
                arrived.wait_for(lock, std::chrono::milliseconds(100));
            }
        }
        // A copy first: the server may start drawing the next frame while this one is encoded.
        auto copy = copyNewestFrame(**client);
        (*client)->markNewestFrameSeen();
        // Files saved in earlier rounds stay on disk when a later frame fails.
        if (!copy)
            return tool.fail(copy.error());
        // This is the number of the frame copied, not of the newest by now. If 7 was copied and 9
        // has since arrived, the next wait ends at once with 9, and 8 is never saved.
        lastSaved = copy->number;
        const auto& surface = copy->surface;
        // Files are numbered by their place in this run, not by frame number: frames 7 and 9 go to
        // FILE-1 and FILE-2.
        auto path = frames == 1 ? *output : numberedPath(*output, saved);
        auto problem = PngWriter::write(path, surface->width(), surface->height(), surface->bytesPerRow(), copy->pixels);
        if (!problem.empty())
            return tool.fail("cannot write " + path + ": " + problem);
        std::cout << "Saved frame " << lastSaved << " (" << surface->width() << "x" << surface->height() << ") to " << path
                  << std::endl;
    }
    return 0;
}
