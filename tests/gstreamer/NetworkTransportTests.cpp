// Frames to another machine with GStreamer's own transports: a source published here is sent by
// the README's sender pipeline (kestrowsrc, RTP over UDP or SRT), received by its receiver
// pipeline, and republished there by kestrowsink under a name of its own; what the far side's
// source gives is checked, raw frames pixel for pixel (each a whole test-pattern frame, newer
// than the last), VP8 ones by their size. The two ends talk over loopback, and from one network
// namespace to another over a veth pair where the machine lets the test make them; the far side's
// probe runs in the far namespace too. Everything shares one frame-sharing directory.

#include "tests/gstreamer/GStreamerTest.hpp"
#include "tests/gstreamer/NetworkLink.hpp"
#include "tests/gstreamer/NetworkTransport.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <tuple>

namespace kestrow {
namespace {

using testing::eventually;
using testing::NetworkLink;
using testing::NetworkTransport;
using Side = NetworkLink::Side;

enum class LinkKind { loopback, namespaces };

std::ostream& operator<<(std::ostream& out, LinkKind kind)
{
    return out << (kind == LinkKind::loopback ? "OverLoopback" : "BetweenNamespaces");
}

class NetworkTransportTest : public testing::GStreamerTest,
                             public ::testing::WithParamInterface<std::tuple<NetworkTransport, LinkKind>> { };

// A row of 200 pixels (800 bytes) is not a whole number of 64-byte units, so the surfaces' rows
// (832 bytes) are longer than those of the packets' frames: a copy that takes one for the other
// shows.
constexpr uint32_t width = 200;
constexpr uint32_t height = 150;

TEST_P(NetworkTransportTest, FramesRepublishedOnTheFarSideArriveWhole)
{
    const auto& [transport, kind] = GetParam();
    std::unique_ptr<NetworkLink> link;
    if (kind == LinkKind::loopback) {
        link = NetworkLink::loopback();
    } else {
        auto made = NetworkLink::namespaces(1500);
        if (!made)
            GTEST_SKIP() << made.error();
        link = std::move(*made);
    }
    auto port = link->freeUdpPort();
    ASSERT_TRUE(port);
    // SRT gets time enough to ask again for what a busy machine dropped.
    NetworkTransport::Settings settings { .width = width, .height = height, .linkMtu = 1500, .srtLatencyMilliseconds = 500 };
    NetworkTransport::Endpoint endpoint { link->address(transport.senderListens() ? Side::near : Side::far), *port };

    auto publisher = spawn({ KESTROW_FS_PUBLISH, "--name", "Near", "--size", std::to_string(width) + "x" + std::to_string(height),
        "--rate", "15" });
    auto sending = link->on(Side::near, launch(transport.sender("Near", endpoint, settings)));
    auto receiving = link->on(Side::far, launch(transport.receiver("Far", endpoint, settings)));
    auto listener = spawn(transport.senderListens() ? sending : receiving);
    ASSERT_TRUE(eventually([&] { return NetworkLink::udpPortBound(listener->pid(), *port) || !listener->isRunning(); },
        std::chrono::seconds(30)));
    ASSERT_TRUE(listener->isRunning()) << listener->errorOutput();
    auto caller = spawn(transport.senderListens() ? receiving : sending);
    auto whatTheEndsSaid = [&] {
        listener->stop();
        caller->stop();
        return "\nlistener: " + listener->errorOutput() + "\ncaller: " + caller->errorOutput();
    };

    // The republished source, not the one it came from: by its name and its publisher.
    testing::Probe probe("kestrowsrc server-name=Far application-name=gst-launch-1.0 ! appsink name=sink sync=false",
        { .runThrough = link->on(Side::far, {}) });
    int64_t previousOffset = 0;
    int previousPattern = -1;
    for (int i = 0; i < 12; ++i) {
        auto frame = probe.nextFrame();
        ASSERT_TRUE(frame) << probe.lastLine << whatTheEndsSaid();
        EXPECT_EQ(frame->width, int(width));
        EXPECT_EQ(frame->height, int(height));
        EXPECT_GT(frame->offset, previousOffset);
        previousOffset = frame->offset;
        if (!transport.exact())
            continue;
        ASSERT_NE(frame->pattern, -1) << "far frame " << frame->offset << " is not a whole frame of the source";
        // The far side may miss frames, never show one again or go back (the pattern repeats every 256).
        if (previousPattern >= 0) {
            EXPECT_LT((frame->pattern - previousPattern + 255) % 256, 128)
                << "pattern frame " << frame->pattern << " after " << previousPattern;
        }
        previousPattern = frame->pattern;
    }
    testing::expectNoLeak(probe.stop());
}

INSTANTIATE_TEST_SUITE_P(Transports, NetworkTransportTest,
    ::testing::Combine(::testing::ValuesIn(NetworkTransport::all()), ::testing::Values(LinkKind::loopback, LinkKind::namespaces)),
    [](const auto& info) { return ::testing::PrintToString(std::get<0>(info.param)) + ::testing::PrintToString(std::get<1>(info.param)); });

} // namespace
} // namespace kestrow
