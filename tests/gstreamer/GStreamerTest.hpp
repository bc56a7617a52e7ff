#pragma once

// What the cross-process GStreamer tests share: a fixture that finds the plugin (and, in a
// sanitizer build, lets uninstrumented gst-launch-1.0 load it) with a work folder of the test's
// own, and the probe (kestrow_gst_probe, GstProbe.cpp) that reports what reaches an appsink.

#include "platform/framesharing/testing/FrameSharingTest.hpp"
#include "platform/system/testing/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrow::testing {

class GStreamerTest : public FrameSharingTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string workPath(const std::string& name) const;

    // Starts a program; throws when it cannot be started.
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& arguments);
    // Runs a program to its end; true when it exits with 0.
    static bool run(const std::vector<std::string>& arguments);
    // gst-launch-1.0 with a pipeline given token by token (each token may hold spaces).
    static std::vector<std::string> launch(std::vector<std::string> pipeline);
    // What kestrow-fs-list prints.
    static std::string listing();
    static std::string fileContents(const std::string& path);

private:
    std::optional<TemporaryDirectory> m_work;
};

// One line of the probe: "frame WIDTH HEIGHT OFFSET PTS STRIDE MEMORY PATTERN".
struct ProbedFrame {
    int width = 0;
    int height = 0;
    int64_t offset = 0;
    int64_t pts = 0;
    int stride = 0;
    std::string memory;
    int pattern = 0;

    static std::optional<ProbedFrame> parse(const std::string& line);
};

class Probe {
public:
    struct Options {
        bool videoMeta = false; // the appsink announces that it reads video meta
        int keep = 0;           // samples kept before they are reported
        // The command that the probe runs through (nsenter into a network namespace, say).
        std::vector<std::string> runThrough = {};
    };

    Probe(const std::string& pipeline, const Options& options);

    // The next frame; none when the probe said something else (kept in lastLine) or nothing.
    std::optional<ProbedFrame> nextFrame();
    // Reads past the frames still on their way; the first other line.
    std::string lineAfterFrames();
    // Ends the pipeline; the probe's last line.
    std::string stop();

    std::string lastLine;

private:
    std::unique_ptr<ChildProcess> m_process;
};

// A descriptor count that is the same before and after, from the probe's last line.
void expectNoLeak(const std::string& line);

} // namespace kestrow::testing
