// The GStreamer elements in real pipelines, each in a process of its own, against the frame-sharing
// tools: what kestrowsink publishes is listed and received pixel for pixel, one frame per buffer
// (the prerolled one too), what kestrow-fs-publish publishes reaches an appsink through kestrowsrc
// at every size it takes, and a source that vanishes mid-stream ends the stream or is waited for,
// as configured, with nothing leaked.

#include "tests/gstreamer/GStreamerTest.hpp"

#include "platform/framesharing/FrameServer.hpp"
#include "platform/surface/TestPattern.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace kestrow {
namespace {

using framesharing::FrameServer;
using testing::eventually;
using testing::expectNoLeak;
using testing::GStreamerTest;
using testing::Probe;

struct SinkCase : kestrow::testing::NamedCase {
    // What follows "videotestsrc pattern=spokes" up to the sink (its properties, then elements).
    std::vector<std::string> producer;
    bool poolKeptFromUpstream; // an element in between answers upstream's allocation query itself
};

class KestrowSinkTest : public GStreamerTest, public ::testing::WithParamInterface<SinkCase> { };

// The width (100) makes the surface's stride (448) differ from the default one (400), so a
// frame read or written with the wrong stride shows. The reference is the producer's frame as
// BGRA, opaque: every producer here is opaque BGRA or BGRx, whose fourth byte the sink must
// publish as opaque alpha whatever upstream left there.
TEST_P(KestrowSinkTest, APublishedTestPatternIsListedAndReceivedPixelForPixel)
{
    const auto& param = GetParam();
    auto producer = [&](std::vector<std::string> source) {
        source.insert(source.end(), param.producer.begin(), param.producer.end());
        source.push_back("!");
        return source;
    };
    std::string reference = workPath("reference.bgra");
    auto referencePipeline = producer({ "videotestsrc", "num-buffers=1", "pattern=spokes" });
    referencePipeline.insert(referencePipeline.end(), { "videoconvert", "!", "video/x-raw,format=BGRA", "!", "filesink",
        "location=" + reference });
    ASSERT_TRUE(run(launch(referencePipeline)));

    auto pipeline = producer({ "videotestsrc", "pattern=spokes" });
    if (param.poolKeptFromUpstream)
        pipeline.insert(pipeline.end(), { "identity", "drop-allocation=true", "!" });
    pipeline.insert(pipeline.end(), { "kestrowsink", "server-name=GStreamer Pattern", "application-name=Pipeline" });
    auto sink = spawn(launch(pipeline));
    EXPECT_TRUE(eventually([&] { return listing().find("Pipeline") != std::string::npos; })) << listing();
    EXPECT_THAT(listing(), ::testing::ContainsRegex("Pipeline +GStreamer Pattern"));

    std::string png = workPath("received.png");
    ASSERT_TRUE(run({ KESTROW_FS_RECEIVE, "--name", "GStreamer Pattern", "--output", png }));
    std::string received = workPath("received.bgra");
    ASSERT_TRUE(run(launch({ "filesrc", "location=" + png, "!", "pngdec", "!", "videoconvert", "!",
        "video/x-raw,format=BGRA", "!", "filesink", "location=" + received })));
    auto expected = fileContents(reference);
    ASSERT_EQ(expected.size(), 100u * 30 * 4);
    for (size_t alpha = 3; alpha < expected.size(); alpha += 4)
        expected[alpha] = char(0xFF);
    EXPECT_TRUE(fileContents(received) == expected) << "the received frame differs from the pattern";

    sink->kill(SIGINT);
    ASSERT_TRUE(sink->waitForExit(std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([&] { return listing().find("No frame servers") != std::string::npos; }));
}

const std::vector<std::string> bgra { "!", "video/x-raw,format=BGRA,width=100,height=30" };
// BGRx whose fourth bytes are not 0xFF: videotestsrc writes 0xFF there, videoconvert keeps alpha.
const std::vector<std::string> translucentBgrx { "foreground-color=0x80ff8040", "background-color=0x40102030", "!",
    "video/x-raw,format=BGRA,width=100,height=30", "!", "videoconvert", "!", "video/x-raw,format=BGRx" };

// Upstream that learns of video meta from the sink may hand it any stride; one behind an element
// that answers the allocation query itself keeps the default layout.
INSTANTIATE_TEST_SUITE_P(Layouts, KestrowSinkTest,
    ::testing::Values(SinkCase { "BGRA", bgra, false },
        SinkCase { "BGRAFromAnotherPool", bgra, true },
        SinkCase { "BGRxAsOpaque", translucentBgrx, false },
        SinkCase { "BGRxAsOpaqueFromAnotherPool", translucentBgrx, true }),
    kestrow::testing::caseName);

// A video sink shows the buffer that it prerolls with, and renders that same buffer once playing:
// still, each buffer must become one frame, the first one too. Frames go one at a time through a
// relay (kestrowsrc into kestrowsink), each once the one before came out, so that far frame n can
// only be near frame n: a frame published twice shows as a repeated pattern or a number ahead.
TEST_F(GStreamerTest, EachBufferIsPublishedOnceTheFirstOneToo)
{
    auto server = FrameServer::create("Near");
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_TRUE((*server)->makeRing(64, 48));
    auto relay = spawn(launch({ "kestrowsrc", "server-name=Near", "!", "kestrowsink", "server-name=Far" }));
    Probe probe("kestrowsrc server-name=Far ! appsink name=sink sync=false", {});
    ASSERT_TRUE(eventually([&] { return (*server)->hasClients(); }, std::chrono::seconds(30)));
    for (uint64_t number = 1; number <= 4; ++number) {
        auto drawing = (*server)->beginFrame();
        ASSERT_TRUE(drawing);
        ASSERT_TRUE(TestPattern::draw(*drawing->surface(), number));
        ASSERT_EQ((*server)->publish(std::move(*drawing)), number);
        auto frame = probe.nextFrame();
        ASSERT_TRUE(frame) << probe.lastLine;
        EXPECT_EQ(frame->pattern, int(number)) << "the far side's frame " << frame->offset << " is an earlier frame again";
        EXPECT_EQ(frame->offset, int64_t(number)) << "the far side published more frames than it was given";
    }
    expectNoLeak(probe.stop());
    (*server)->stop();
}

class KestrowSrcTest : public GStreamerTest, public ::testing::WithParamInterface<bool> { };

// A new ring for every frame (two sizes, alternating): each frame is the first of its ring, pattern
// frame 1, and the element numbers on. A buffer holds its frame (the surface's memory, at its
// stride) unless downstream still has the last one that did (the appsink keeps its last sample)
// or cannot read the surface's stride: then it is a copy in the default layout.
TEST_P(KestrowSrcTest, FramesArriveWithTheirSizeAndPixelsAcrossResizes)
{
    bool videoMeta = GetParam();
    auto publisher = spawn({ KESTROW_FS_PUBLISH, "--name", "Resizing", "--size", "100x30,64x48", "--resize-every", "1",
        "--rate", "30" });
    Probe probe("kestrowsrc server-name=Resizing ! appsink name=sink sync=false", { .videoMeta = videoMeta });

    int64_t previousOffset = 0;
    int64_t previousPts = -1;
    std::set<int> widths;
    int held = 0;
    // A receiver that falls behind may skip frames, and then possibly every other one for a while:
    // it reads on until it has seen both sizes and a held frame.
    for (int i = 0; i < 8 || ((widths.size() < 2 || held == 0) && i < 120); ++i) {
        auto frame = probe.nextFrame();
        ASSERT_TRUE(frame) << probe.lastLine;
        EXPECT_GT(frame->offset, previousOffset) << "a frame that is not new was pushed, or numbers went back at a resize";
        EXPECT_GE(frame->pts, std::max<int64_t>(previousPts, 0)) << "time stamps run forward";
        EXPECT_EQ(frame->pattern, 1) << "the pixels are not those of the ring's frame at this size";
        EXPECT_EQ(frame->height, frame->width == 100 ? 30 : 48);
        if (frame->memory == "fd") {
            ++held;
            EXPECT_TRUE(videoMeta || frame->width == 64) << "downstream was handed a stride it cannot read";
            EXPECT_EQ(frame->stride, frame->width == 100 ? 448 : 256);
        } else {
            EXPECT_EQ(frame->memory, "other");
            EXPECT_EQ(frame->stride, frame->width * 4);
        }
        widths.insert(frame->width);
        previousOffset = frame->offset;
        previousPts = frame->pts;
    }
    EXPECT_EQ(widths.size(), 2u) << "both sizes came through";
    EXPECT_GT(held, 0) << "no frame was handed on without a copy";
    expectNoLeak(probe.stop());
}

INSTANTIATE_TEST_SUITE_P(Downstream, KestrowSrcTest, ::testing::Bool(),
    [](const auto& info) { return info.param ? "ReadsVideoMeta" : "ReadsDefaultLayoutOnly"; });

// A recording: buffers wait in a queue (which lets none out before it holds four) and in a consumer
// that keeps eight more, so each is read only after the source published a dozen frames or more
// into its three surfaces. Every one must still be exactly its own frame: held, or copied while
// it was held. (The publisher draws pattern frame n as frame number n, and the first ring's
// numbers are the buffers' offsets.)
TEST_F(GStreamerTest, BuffersKeptDownstreamStayWholeWhileTheSourceMovesOn)
{
    auto publisher = spawn({ KESTROW_FS_PUBLISH, "--name", "Recorded", "--size", "160x90", "--rate", "60" });
    Probe probe("kestrowsrc server-name=Recorded ! queue min-threshold-buffers=4 max-size-buffers=0 max-size-bytes=0 "
                "max-size-time=0 ! appsink name=sink sync=false",
        { .videoMeta = true, .keep = 8 });
    int64_t previousOffset = 0;
    for (int i = 0; i < 40; ++i) {
        auto frame = probe.nextFrame();
        ASSERT_TRUE(frame) << probe.lastLine;
        EXPECT_EQ(frame->pattern, frame->offset % 256) << "buffer " << frame->offset << " is not its own frame, whole";
        EXPECT_GT(frame->offset, previousOffset);
        previousOffset = frame->offset;
    }
    expectNoLeak(probe.stop());
}

TEST_F(GStreamerTest, AVanishedSourceEndsTheStreamWhenAskedTo)
{
    auto publisher = spawn({ KESTROW_FS_PUBLISH, "--name", "Vanishing", "--size", "64x48" });
    Probe probe("kestrowsrc server-name=Vanishing eos-on-disconnect=true ! appsink name=sink sync=false", {});
    ASSERT_TRUE(probe.nextFrame()) << probe.lastLine;
    publisher->stop();
    EXPECT_EQ(probe.lineAfterFrames(), "eos");
    expectNoLeak(probe.lineAfterFrames());
}

TEST_F(GStreamerTest, AVanishedSourceIsWaitedForAndAMatchingOneTakesOverAtItsOwnSize)
{
    auto first = spawn({ KESTROW_FS_PUBLISH, "--name", "Vanishing", "--size", "64x48" });
    Probe probe("kestrowsrc server-name=Vanishing ! appsink name=sink sync=false", {});
    auto frame = probe.nextFrame();
    ASSERT_TRUE(frame) << probe.lastLine;
    EXPECT_EQ(frame->width, 64);
    first->stop();

    auto second = spawn({ KESTROW_FS_PUBLISH, "--name", "Vanishing", "--size", "32x16" });
    // Frames of the first source may still be on their way.
    do {
        frame = probe.nextFrame();
        ASSERT_TRUE(frame) << probe.lastLine;
    } while (frame->width == 64);
    EXPECT_EQ(frame->width, 32);
    EXPECT_EQ(frame->height, 16);
    expectNoLeak(probe.stop());
}

} // namespace
} // namespace kestrow
