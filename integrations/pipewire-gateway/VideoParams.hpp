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

    // BGRA (preferred) or BGRx at exactly this size, any frame rate: an exported source.
    const spa_pod* exportFormat(uint32_t width, uint32_t height);
    // Buffers of tightly packed rows (width * 4 bytes apart) in shared memory (memfd) that
    // PipeWire allocates for the link, for the export to copy its frames into.
    const spa_pod* exportBuffers(uint32_t width, uint32_t height);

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
