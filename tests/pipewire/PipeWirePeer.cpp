// The other side of the gateway's tests, in a process of its own.
//
//   publish NAME WIDTH HEIGHT   a frame server that publishes the test pattern, 10 frames a
//                               second, drawn into its ring as the frame the ring numbers it
//                               (pattern frame n is frame number n); prints "uuid <UUID>", obeys
//                               "size W H" (a new ring of that size, answer "resized W H").
//   consume NODE                a PipeWire video input stream named NODE (link it with pw-link);
//                               prints "format W H" once negotiated, then "frame W H ok|bad SEQ
//                               PATTERN" for each buffer: ok when it is one whole frame of the
//                               test pattern at the buffer's chunk stride, the header's sequence
//                               number (-1 without one) and the pattern's frame (0..255, -1
//                               when it is not one).
//   produce NODE WIDTH HEIGHT   a PipeWire BGRx video source node named NODE that drives its own
//                               graph with test-pattern frames, 30 a second, the fourth byte of
//                               each pixel 0; prints "streaming" when linked.
// Each mode runs until its standard input closes.

#include "platform/framesharing/FrameServer.hpp"
#include "platform/surface/SurfaceCopy.hpp"
#include "platform/surface/TestPattern.hpp"
#include "tests/framesharing/PeerCommands.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kestrow;
using testing::readCommand;

namespace {

int publish(const std::string& name, uint32_t width, uint32_t height)
{
    auto server = framesharing::FrameServer::create(name);
    if (!server || !(*server)->makeRing(width, height))
        return 1;
    std::cout << "uuid " << (*server)->uuid() << std::endl;
    bool ended = false;
    uint64_t number = 0; // the ring's newest frame
    while (!ended) {
        if (auto command = readCommand(100, ended); command && command->starts_with("size ")) {
            std::istringstream words(command->substr(5));
            words >> width >> height;
            if (!(*server)->makeRing(width, height))
                return 1;
            number = 0;
            std::cout << "resized " << width << " " << height << std::endl;
        }
        if (auto frame = (*server)->beginFrame()) {
            if (!TestPattern::draw(*frame->surface(), number + 1))
                return 1;
            number = (*server)->publish(std::move(*frame));
        }
    }
    return 0;
}

// The frame of the test pattern (0..255) that a buffer holds whole at its stride, or none. The
// fourth byte of a BGRx buffer means nothing: it is made opaque, as the pattern's is, first.
std::optional<uint32_t> shownFrame(std::span<const std::byte> pixels, uint32_t width, uint32_t height, uint32_t stride,
    AlphaHandling alpha)
{
    if (alpha == AlphaHandling::kept)
        return TestPattern::shownFrame(pixels, stride, width, height);
    std::vector<std::byte> opaque(size_t(width) * 4 * height);
    if (!copyRows(pixels, stride, opaque, uint64_t(width) * 4, { width * 4, height }, alpha))
        return std::nullopt;
    return TestPattern::shownFrame(opaque, width * 4, width, height);
}

// What the callbacks of one stream share, handed to them as their data pointer. It lives on the
// stack of consume or produce, which destroy the stream before they return. Neither asks for
// realtime processing, so the callbacks run on the main loop's thread and need no lock.
struct Stream {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    // Used by produce alone; stays null in consume.
    spa_source* timer = nullptr;
    // Zero until onFormat has parsed a negotiated format; both process callbacks take their frame
    // size from it.
    spa_video_info_raw format {};
    // Number of the last frame produce drew. It is raised before drawing, so the first frame is 1.
    uint64_t frame = 0;
};

// Builds the format a stream offers: exactly one size and rate when fixedSize is given, otherwise
// ranges for the other side to choose from. The pod lies in the builder's storage, so that storage
// must live as long as the result is used.
const spa_pod* videoFormat(spa_pod_builder& builder, std::optional<spa_rectangle> fixedSize)
{
    spa_rectangle preferred = fixedSize.value_or(SPA_RECTANGLE(640, 480));
    spa_rectangle smallest = SPA_RECTANGLE(1, 1);
    spa_rectangle largest = SPA_RECTANGLE(8192, 8192);
    spa_fraction rate = SPA_FRACTION(30, 1);
    spa_fraction variable = SPA_FRACTION(0, 1);
    if (fixedSize) {
        return static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
            SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&preferred),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    }
    // The first value of a choice is its default, which is why BGRA is listed twice: once as the
    // default, once as an alternative. The rate runs from 0/1, which stands for a variable rate,
    // up to 30/1, so a source fixed at 30 frames a second fits.
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
        SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRx),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&preferred, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &variable, &rate)));
}

// Ends the loop when standard input closes.
void quitAtEndOfInput(Stream& stream)
{
    // The bytes must be read even though they are thrown away: unread input would keep the
    // descriptor ready and wake the loop again and again. A read of 0 (end) or below (error)
    // quits. The hangup flag covers a pipe closed with nothing left in it.
    pw_loop_add_io(pw_main_loop_get_loop(stream.loop), STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP, false,
        [](void* data, int fd, uint32_t) {
            char chunk[256];
            if (::read(fd, chunk, sizeof chunk) <= 0)
                pw_main_loop_quit(static_cast<Stream*>(data)->loop);
        },
        &stream);
}

void onFormat(void* data, uint32_t id, const spa_pod* param)
{
    auto& s = *static_cast<Stream*>(data);
    if (id != SPA_PARAM_Format || !param || spa_format_video_raw_parse(param, &s.format) < 0)
        return;
    // Header meta (sequence number and time) in every buffer, if the other side gives it.
    uint8_t storage[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* meta = static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta,
        SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(s.stream, &meta, 1);
    std::cout << "format " << s.format.size.width << " " << s.format.size.height << std::endl;
}

int consume(const std::string& node)
{
    Stream s;
    s.loop = pw_main_loop_new(nullptr);
    static const pw_stream_events events = [] {
        pw_stream_events e {};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = onFormat;
        e.process = [](void* data) {
            auto& s = *static_cast<Stream*>(data);
            while (pw_buffer* buffer = pw_stream_dequeue_buffer(s.stream)) {
                const spa_data& block = buffer->buffer->datas[0];
                if (block.data && block.chunk->size > 0 && (block.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0) {
                    uint32_t width = s.format.size.width;
                    uint32_t height = s.format.size.height;
                    uint32_t stride = block.chunk->stride > 0 ? uint32_t(block.chunk->stride) : width * 4;
                    std::optional<uint32_t> shown;
                    if (block.chunk->offset <= block.maxsize) {
                        std::span<const std::byte> pixels(static_cast<const std::byte*>(block.data) + block.chunk->offset,
                            block.maxsize - block.chunk->offset);
                        auto alpha = s.format.format == SPA_VIDEO_FORMAT_BGRA ? AlphaHandling::kept : AlphaHandling::opaque;
                        shown = shownFrame(pixels, width, height, stride, alpha);
                    }
                    auto* header = static_cast<const spa_meta_header*>(
                        spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)));
                    std::cout << "frame " << width << " " << height << (shown ? " ok " : " bad ")
                              << (header ? int64_t(header->seq) : -1) << " " << (shown ? int(*shown) : -1) << std::endl;
                }
                pw_stream_queue_buffer(s.stream, buffer);
            }
        };
        return e;
    }();
    s.stream = pw_stream_new_simple(pw_main_loop_get_loop(s.loop), node.c_str(),
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, node.c_str(), nullptr),
        &events, &s);
    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* format = videoFormat(builder, std::nullopt);
    pw_stream_connect(s.stream, PW_DIRECTION_INPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, &format, 1);
    quitAtEndOfInput(s);
    pw_main_loop_run(s.loop);
    pw_stream_destroy(s.stream);
    pw_main_loop_destroy(s.loop);
    return 0;
}

int produce(const std::string& node, uint32_t width, uint32_t height)
{
    Stream s;
    s.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(s.loop);
    static const pw_stream_events events = [] {
        pw_stream_events e {};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = onFormat;
        e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
            auto& s = *static_cast<Stream*>(data);
            timespec period { 0, 33'000'000 };
            timespec off {};
            pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.timer, state == PW_STREAM_STATE_STREAMING ? &period : &off,
                &period, false);
            if (state == PW_STREAM_STATE_STREAMING)
                std::cout << "streaming" << std::endl;
        };
        e.process = [](void* data) {
            auto& s = *static_cast<Stream*>(data);
            pw_buffer* buffer = pw_stream_dequeue_buffer(s.stream);
            if (!buffer)
                return;
            spa_data& block = buffer->buffer->datas[0];
            uint32_t width = s.format.size.width;
            uint32_t height = s.format.size.height;
            uint32_t stride = width * 4 + 8; // rows wider than the pixels, as many producers have
            if (block.data && uint64_t(stride) * height <= block.maxsize) {
                ++s.frame;
                std::span pixels(static_cast<std::byte*>(block.data), block.maxsize);
                TestPattern::fill(pixels, stride, width, height, s.frame);
                for (uint32_t y = 0; y < height; ++y)
                    for (uint32_t x = 0; x < width; ++x)
                        pixels[size_t(y) * stride + x * 4 + 3] = std::byte { 0 };
                block.chunk->offset = 0;
                block.chunk->size = stride * height;
                block.chunk->stride = int32_t(stride);
            }
            pw_stream_queue_buffer(s.stream, buffer);
        };
        return e;
    }();
    s.stream = pw_stream_new_simple(loop, node.c_str(),
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, node.c_str(), nullptr),
        &events, &s);
    s.timer = pw_loop_add_timer(loop, [](void* data, uint64_t) { pw_stream_trigger_process(static_cast<Stream*>(data)->stream); }, &s);
    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[2] = { videoFormat(builder, SPA_RECTANGLE(width, height)) };
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
        SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(int32_t((width * 4 + 8) * height)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int32_t(width * 4 + 8))));
    pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 2);
    quitAtEndOfInput(s);
    pw_main_loop_run(s.loop);
    pw_stream_destroy(s.stream);
    pw_main_loop_destroy(s.loop);
    return 0;
}

} // namespace

// argc counts the program's own name and the mode, hence 5 for two sizes and a name. Exit status 2
// marks wrong usage, apart from the 1 of a failed publish.
int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    pw_init(nullptr, nullptr);
    if (mode == "publish" && argc == 5)
        return publish(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
    if (mode == "consume" && argc == 3)
        return consume(argv[2]);
    if (mode == "produce" && argc == 5)
        return produce(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
    std::cerr << "usage: kestrow_pipewire_peer publish NAME W H | consume NODE | produce NODE W H\n";
    return 2;
}
