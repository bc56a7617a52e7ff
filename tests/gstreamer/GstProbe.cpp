// kestrow_gst_probe: runs a pipeline that ends in "appsink name=sink" and tells the test what
// arrives, one line per event on standard output:
//   frame WIDTH HEIGHT OFFSET PTS STRIDE MEMORY PATTERN
//       a sample: its caps' size, the buffer's offset and time stamp (-1 when none), the row stride
//       that its layout gives, "fd" when its memory is an fd memory (shared, not copied) else
//       "other", and the test-pattern frame (0..255) that every pixel matches, or -1
//   eos | error TEXT
//   fds BEFORE AFTER
//       the descriptors open before the pipeline was made and after it was torn down, once the
//       counts agree or 10 s have passed; the last line
// "stop" on standard input ends the pipeline. With --video-meta, the appsink announces that it
// reads video meta (it does not by itself), as most video elements do. With --keep N, each sample
// is kept (its buffer alive) until N newer ones arrived, and only then reported, so its pixels
// are read after the source went on for N frames; samples still kept at the end are not reported.

#include "platform/surface/TestPattern.hpp"

#include <gst/allocators/allocators.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <poll.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

using kestrow::TestPattern;

namespace {

size_t openDescriptors()
{
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

GstPadProbeReturn announceVideoMeta(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION)
        gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    return GST_PAD_PROBE_OK;
}

int matchingPatternFrame(const GstVideoFrame& frame)
{
    // From the plane's start to the end of the mapped memory: all that its rows may cover.
    auto* plane = static_cast<const std::byte*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    auto* end = static_cast<const std::byte*>(static_cast<const void*>(frame.map[0].data)) + frame.map[0].size;
    if (plane > end)
        return -1;
    auto shown = TestPattern::shownFrame({ plane, size_t(end - plane) }, uint32_t(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0)),
        uint32_t(GST_VIDEO_FRAME_WIDTH(&frame)), uint32_t(GST_VIDEO_FRAME_HEIGHT(&frame)));
    return shown ? int(*shown) : -1;
}

void report(GstSample* sample)
{
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    GstVideoFrame frame;
    if (!buffer || !gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
        || !gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        std::cout << "error unreadable sample" << std::endl;
        return;
    }
    bool shared = gst_buffer_n_memory(buffer) == 1 && gst_is_fd_memory(gst_buffer_peek_memory(buffer, 0));
    auto pts = GST_BUFFER_PTS(buffer);
    std::cout << "frame " << GST_VIDEO_INFO_WIDTH(&info) << " " << GST_VIDEO_INFO_HEIGHT(&info) << " "
              << int64_t(GST_BUFFER_OFFSET(buffer)) << " " << (GST_CLOCK_TIME_IS_VALID(pts) ? int64_t(pts) : -1) << " "
              << GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0) << " " << (shared ? "fd" : "other") << " "
              << matchingPatternFrame(frame) << std::endl;
    gst_video_frame_unmap(&frame);
}

bool stopRequested()
{
    pollfd input { .fd = STDIN_FILENO, .events = POLLIN, .revents = 0 };
    if (::poll(&input, 1, 0) <= 0)
        return false;
    std::string line;
    return !std::getline(std::cin, line) || line == "stop";
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    bool videoMeta = false;
    size_t keep = 0;
    int argument = 1;
    for (; argument < argc - 1; ++argument) {
        std::string_view option = argv[argument];
        if (option == "--video-meta")
            videoMeta = true;
        else if (option == "--keep" && argument + 1 < argc - 1)
            keep = std::stoul(argv[++argument]);
        else
            break;
    }
    if (argument != argc - 1) {
        std::cerr << "usage: kestrow_gst_probe [--video-meta] [--keep N] 'PIPELINE ! appsink name=sink'\n";
        return 2;
    }
    // The system clock stays once made; make it before counting.
    gst_object_unref(gst_system_clock_obtain());
    size_t before = openDescriptors();

    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(argv[argc - 1], &error);
    if (!pipeline) {
        std::cout << "error " << (error ? error->message : "cannot parse") << std::endl;
        return 1;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    if (videoMeta) {
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, announceVideoMeta, nullptr, nullptr);
        gst_object_unref(pad);
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::deque<GstSample*> kept;
    // Asked to stop between any two samples: a source faster than the pull's wait never leaves
    // the appsink empty.
    while (!stopRequested()) {
        if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_MSECOND)) {
            kept.push_back(sample);
            if (kept.size() > keep) {
                report(kept.front());
                gst_sample_unref(kept.front());
                kept.pop_front();
            }
            continue;
        }
        if (gst_app_sink_is_eos(GST_APP_SINK(sink))) {
            std::cout << "eos" << std::endl;
            break;
        }
        if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            GError* failure = nullptr;
            gst_message_parse_error(message, &failure, nullptr);
            std::cout << "error " << failure->message << std::endl;
            g_error_free(failure);
            gst_message_unref(message);
            break;
        }
    }
    for (GstSample* sample : kept)
        gst_sample_unref(sample);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);

    // Threads of the frame-sharing layer end on their own once their last user is gone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t after = openDescriptors();
    while (after != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = openDescriptors();
    }
    std::cout << "fds " << before << " " << after << std::endl;
    return 0;
}
