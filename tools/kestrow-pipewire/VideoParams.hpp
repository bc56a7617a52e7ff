#pragma once

// The parameters the gateway hands PipeWire, built into storage of its own: the video formats
// offered (exported surfaces, imported nodes), the buffer layout of a negotiated format and the
// header meta that carries a frame's sequence number and time.
//
// Every pod returned points into this object's storage and stays valid until it goes; one
// VideoParams serves one pw_stream_connect or pw_stream_update_params call.

#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>

#include <array>
#include <cstdint>

namespace kestrow::pipewire {

class VideoParams {
public:
    // The largest side either direction accepts, as the frame-sharing tools do.
    static constexpr uint32_t maxSide = 8192;

    VideoParams();
    VideoParams(const VideoParams&) = delete;
    VideoParams& operator=(const VideoParams&) = delete;

    // BGRA (preferred) or BGRx at exactly this size, any frame rate: an exported surface.
    const spa_pod* surfaceFormat(uint32_t width, uint32_t height);
    // Buffers whose one data block is a memfd that the gateway provides (a surface): no
    // allocation by anyone else, so every buffer of the link is the surface itself. The real
    // stride is in each buffer's chunk.
    const spa_pod* surfaceBuffers(uint32_t bytesPerRow, uint32_t height);

    // BGRx (preferred) or BGRA at any size from 1x1 to maxSide: what an import accepts.
    const spa_pod* importFormats();
    // Buffers for an imported format, in whatever memory the producer or the daemon allocates.
    const spa_pod* importBuffers();

    const spa_pod* headerMeta();

private:
    std::array<uint8_t, 2048> m_storage {};
    spa_pod_builder m_builder {};
};

} // namespace kestrow::pipewire
