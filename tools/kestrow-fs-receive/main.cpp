// kestrow-fs-receive: attaches to a frame server by UUID or name and saves frames as PNG files.

#include "tools/support/PngWriter.hpp"
#include "tools/support/ToolSupport.hpp"

#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/FrameSequence.hpp"
#include "platform/framesharing/ServerUuid.hpp"
#include "platform/framesharing/SourceWatcher.hpp"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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




// What the watcher and the client tell, for the main thread to wait on: the server that the
// selector chooses now, and a count that every report and every new frame raises.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Description> chosen;
    uint64_t count = 0;

    // The caller must hold mutex, since count is raised without a lock of its own. A waiter
    // compares count with the value it read earlier, so a report made before it starts waiting is
    // still noticed.
    void tell()
    {
        ++count;
        changed.notify_all();
    }
};

// Puts the index before the extension, or at the end when the file name has none. A dot counts
// only after the last slash: "out/a.png" with 3 gives "out/a-3.png", while in "shots.d/frame" the
// dot at 5 lies before the slash at 7, giving "shots.d/frame-3".
std::string numberedPath(const std::string& path, uint64_t index)
{
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + "-" + std::to_string(index);
    return path.substr(0, dot) + "-" + std::to_string(index) + path.substr(dot);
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

    // A status returned from here ends the parsing and becomes the exit status; nullopt goes on to
    // the next pair. An option given twice keeps its last value.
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
            // Zero is refused because the saving loop would then not run and the tool would end
            // with success and no file.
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
    if (ended)
        return *ended;
    // Equal means both were given or neither was, so one comparison refuses both cases.
    if (uuid.has_value() == name.has_value())
        return tool.badUsage("give exactly one of --uuid and --name");
    if (!output)
        return tool.badUsage("--output is required");
    if (auto status = tool.requireSessionRuntime())
        return *status;

    auto timeout = std::chrono::seconds(timeoutSeconds);
    auto events = std::make_shared<Events>();
    SourceSelector selector;
    if (uuid)
        selector.uuid = uuid;
    else
        selector.serverName = name;
    // The callback holds only a weak reference, so it doesn't keep Events alive, and a report that
    // comes after Events is gone is dropped.
    auto watcher = SourceWatcher::create(selector, [weak = std::weak_ptr(events)](const std::optional<Description>& chosen) {
        auto events = weak.lock();
        if (!events)
            return;
        std::lock_guard lock(events->mutex);
        events->chosen = chosen;
        events->tell();
    });
    if (!watcher)
        return tool.fail("cannot watch the frame servers: " + watcher.error().message());

    std::optional<Description> description;
    {
        std::unique_lock lock(events->mutex);
        // The predicate is tested before the first wait, so a server chosen already is taken at
        // once. After a timeout chosen is still empty, which the check below turns into the
        // failure message.
        events->changed.wait_until(lock, Clock::now() + timeout, [&] { return events->chosen.has_value(); });
        description = events->chosen;
    }
    if (!description)
        return tool.fail("no frame server " + (uuid ? "with UUID " + *uuid : "named \"" + *name + "\"") + " appeared within "
            + std::to_string(timeoutSeconds) + " s");
    // Kept to recognise this server later: with --name the watcher may come to choose another
    // server of the same name, and the client stays attached to this one.
    auto serverUuid = stringEntry(*description, uuidKey);

    // The hook only raises the count; the frame itself is taken by the loop below, on the main
    // thread.
    auto client = FrameClient::create(*description, {}, [weak = std::weak_ptr(events)](FrameClient&) {
        if (auto events = weak.lock()) {
            std::lock_guard lock(events->mutex);
            events->tell();
        }
    });
    if (!client)
        return tool.fail("cannot attach to the server: " + client.error().message());

    FrameSequence sequence;
    for (uint64_t saved = 1; saved <= frames; ++saved) {
        // The frame is held while it is written: the server draws into its other surfaces.
        std::optional<FrameSequence::Frame> frame;
        // Set once per saved frame, so wake-ups that bring no frame don't extend it. With --frames
        // 3 and --timeout 10 the waits for frames can add up to 30 seconds.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            uint64_t seen = 0;
            {
                std::lock_guard lock(events->mutex);
                // Read before takeNewest, so that a frame arriving between that call and the wait
                // isn't missed: with seen at 4, such a frame makes the count 5 and the wait below
                // returns at once.
                seen = events->count;
                // The client tells of frames, not of its end: the directory does.
                if (!(*client)->isValid() || !events->chosen || stringEntry(*events->chosen, uuidKey) != serverUuid)
                    return tool.fail("the server went away");
            }
            // Called with the mutex released, so the callbacks can report meanwhile. An empty
            // result means nothing new to save yet, and the loop goes on to wait.
            if ((frame = sequence.takeNewest(**client)))
                break;
            std::unique_lock lock(events->mutex);
            // Any report ends this wait, also one from the watcher, and the loop then checks the
            // server again before it tries for a frame. False means the deadline passed with the
            // count unchanged.
            if (!events->changed.wait_until(lock, deadline, [&] { return events->count != seen; }))
                return tool.fail("no new frame within " + std::to_string(timeoutSeconds) + " s");
        }
        // Valid only while frame holds it, which ends with this pass of the loop.
        auto& surface = *frame->held->surface();
        auto pixels = surface.map();
        if (!pixels)
            return tool.fail("cannot map the frame: " + pixels.error().message());
        // Files are numbered by how many were saved, not by the frame's own sequence number, so
        // the names have no gaps when frames are skipped.
        auto path = frames == 1 ? *output : numberedPath(*output, saved);
        auto problem = PngWriter::write(path, surface.width(), surface.height(), surface.bytesPerRow(), *pixels);
        if (!problem.empty())
            return tool.fail("cannot write " + path + ": " + problem);
        // Flushed for each frame, so a program reading this output through a pipe learns of a file
        // as soon as it is written.
        std::cout << "Saved frame " << frame->sequence << " (" << surface.width() << "x" << surface.height() << ") to " << path
                  << std::endl;
    }
    return 0;
}
