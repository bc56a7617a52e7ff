/*
 * Drives GStreamer pipelines in child processes and turns what they print into values that a test
 * can check. The fixture sets the environment before a test spawns anything, so that
 * gst-launch-1.0 and the probe inherit the plugin path. A Probe starts its child when constructed,
 * then reads it line by line: frame lines are parsed, and the first other line ends a run of
 * frames. After stop, that line is the descriptor count for expectNoLeak.
 */
#include "tests/gstreamer/GStreamerTest.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace kestrow::testing {

void GStreamerTest::SetUp()
{
    FrameSharingTest::SetUp();
#ifdef KESTROW_GSTREAMER_UNSEEN_BY_TSAN
    // This returns from SetUp, so m_work stays empty; the reset in TearDown does nothing then.
    GTEST_SKIP() << "GStreamer's threads hand over through GLib futexes, which ThreadSanitizer cannot see";
#endif
    ::setenv("GST_PLUGIN_PATH", KESTROW_GST_PLUGIN_DIR, 1);
#ifdef KESTROW_SANITIZER_RUNTIME
    // gst-launch-1.0 is not instrumented: the runtime must come first to load the plugin, and
    // GLib's one-time allocations are no leaks of ours.
    ::setenv("LD_PRELOAD", KESTROW_SANITIZER_RUNTIME, 1);
    // The setting goes after those already there: "a=1" becomes "a=1:detect_leaks=0", and an empty
    // value gets no leading colon.
    std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
#endif
    m_work.emplace();
}

void GStreamerTest::TearDown()
{
    m_work.reset();
    FrameSharingTest::TearDown();
}

std::string GStreamerTest::workPath(const std::string& name) const
{
    return (m_work->path() / name).string();
}

std::unique_ptr<ChildProcess> GStreamerTest::spawn(const std::vector<std::string>& arguments)
{
    auto child = ChildProcess::spawn(arguments);
    if (!child)
        throw std::runtime_error("cannot start " + arguments.front());
    return child;
}

bool GStreamerTest::run(const std::vector<std::string>& arguments)
{
    auto child = spawn(arguments);
    auto status = child->waitForExit(std::chrono::seconds(60));
    // No status within 60 seconds, or an end by signal, counts as failure too.
    bool succeeded = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    EXPECT_TRUE(succeeded) << arguments.front() << ": " << child->errorOutput();
    return succeeded;
}

std::vector<std::string> GStreamerTest::launch(std::vector<std::string> pipeline)
{
    pipeline.insert(pipeline.begin(), { GST_LAUNCH, "-q" });
    return pipeline;
}

std::string GStreamerTest::listing()
{
    auto lister = spawn({ KESTROW_FS_LIST });
    std::string text;
    while (auto line = lister->readLine())
        text += *line + "\n";
    return text;
}

std::string GStreamerTest::fileContents(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), {} };
}

std::optional<ProbedFrame> ProbedFrame::parse(const std::string& line)
{
    std::istringstream fields(line);
    std::string kind;
    ProbedFrame frame;
    // A line such as "eos" fails at the width; one with too few fields gives no half-filled frame.
    if (!(fields >> kind >> frame.width >> frame.height >> frame.offset >> frame.pts >> frame.stride >> frame.memory
            >> frame.pattern)
        || kind != "frame")
        return std::nullopt;
    return frame;
}

Probe::Probe(const std::string& pipeline, const Options& options)
{
    // The wrapping command comes first, so that it is the program started and the probe its
    // argument.
    std::vector<std::string> arguments = options.runThrough;
    arguments.push_back(KESTROW_GST_PROBE);
    if (options.videoMeta)
        arguments.push_back("--video-meta");
    if (options.keep > 0)
        arguments.insert(arguments.end(), { "--keep", std::to_string(options.keep) });
    // Last, because the probe takes its final argument as the pipeline.
    arguments.push_back(pipeline);
    m_process = ChildProcess::spawn(arguments, ChildProcess::ErrorOutput::inherited);
    if (!m_process)
        throw std::runtime_error("cannot start the probe");
}

std::optional<ProbedFrame> Probe::nextFrame()
{
    // At the end of output the placeholder fails to parse, which also ends the loop in
    // lineAfterFrames.
    lastLine = m_process->readLine().value_or("<nothing>");
    return ProbedFrame::parse(lastLine);
}

std::string Probe::lineAfterFrames()
{
    while (nextFrame()) { }
    return lastLine;
}

std::string Probe::stop()
{
    m_process->writeLine("stop");
    return lineAfterFrames();
}

void expectNoLeak(const std::string& line)
{
    std::istringstream fields(line);
    std::string kind;
    // The start values differ so that a bare "fds" without numbers fails the comparison.
    int before = -1;
    int after = -2;
    fields >> kind >> before >> after;
    EXPECT_EQ(kind, "fds") << line;
    EXPECT_EQ(before, after) << "descriptors leaked by the pipeline";
}

} // namespace kestrow::testing
