#include "tests/gstreamer/NetworkTransport.hpp"

namespace kestrow::testing {

namespace {

constexpr uint32_t srtPayloadBytes = 1316;

// A receiving socket's buffer for raw frames: a few 1080p frames, which arrive as one burst each.
// Root is granted it whatever net.core.rmem_max says; anyone else up to that.
constexpr const char* rawReceiveBuffer = "buffer-size=33554432";

std::string rtpCaps(NetworkTransport::Payload payload, const NetworkTransport::Settings& settings)
{
    std::string caps = "application/x-rtp,media=video,clock-rate=90000,payload=96,encoding-name=";
    if (payload == NetworkTransport::Payload::vp8)
        return caps + "VP8";
    return caps + "RAW,sampling=BGRA,depth=(string)8,width=(string)" + std::to_string(settings.width)
        + ",height=(string)" + std::to_string(settings.height);
}

} // namespace

std::vector<std::string> NetworkTransport::sender(const std::string& source, const Endpoint& endpoint, const Settings& settings) const
{
    std::string mtu = "mtu=" + std::to_string(carrier == Carrier::srt ? srtPayloadBytes : settings.linkMtu - 28);
    std::vector<std::string> pipeline { "kestrowsrc", "server-name=" + source, "!" };
    if (payload == Payload::raw) {
        pipeline.insert(pipeline.end(), { "rtpvrawpay", mtu });
    } else {
        // Real time, with a key frame every second or so, for a receiver that joins late or lost one.
        pipeline.insert(pipeline.end(), { "videoconvert", "!", "vp8enc", "deadline=1", "cpu-used=8", "threads=4",
            "end-usage=cbr", "target-bitrate=" + std::to_string(settings.vp8BitsPerSecond), "keyframe-max-dist=30",
            "error-resilient=partitions", "!", "rtpvp8pay", mtu });
    }
    pipeline.push_back("!");
    if (carrier == Carrier::udp) {
        pipeline.insert(pipeline.end(), { "udpsink", "host=" + endpoint.host, "port=" + std::to_string(endpoint.port), "sync=false" });
    } else {
        // maxbw: the rate (bytes/s) that SRT paces its packets to. Its default, 1 Gbit/s, is less
        // than raw 720p30 with what it resends; maxbw=0 paces at the input's average rate, which
        // spreads each VP8 key frame over a hundred milliseconds. 10 Gbit/s lets bursts through.
        pipeline.insert(pipeline.end(), { "srtsink", "uri=srt://:" + std::to_string(endpoint.port) + "?mode=listener&maxbw=1250000000",
            "latency=" + std::to_string(settings.srtLatencyMilliseconds), "sync=false" });
    }
    return pipeline;
}

std::vector<std::string> NetworkTransport::receiver(
    const std::string& republished, const Endpoint& endpoint, const Settings& settings) const
{
    std::vector<std::string> pipeline;
    if (carrier == Carrier::udp) {
        pipeline = { "udpsrc", "port=" + std::to_string(endpoint.port), "caps=" + rtpCaps(payload, settings) };
        if (payload == Payload::raw)
            pipeline.insert(pipeline.begin() + 1, rawReceiveBuffer);
    } else {
        pipeline = { "srtsrc", "uri=srt://" + endpoint.host + ":" + std::to_string(endpoint.port) + "?mode=caller",
            "latency=" + std::to_string(settings.srtLatencyMilliseconds), "!", rtpCaps(payload, settings) };
    }
    pipeline.push_back("!");
    if (payload == Payload::raw)
        pipeline.push_back("rtpvrawdepay");
    else
        pipeline.insert(pipeline.end(), { "rtpvp8depay", "!", "vp8dec", "!", "videoconvert" });
    // Frames are republished as they arrive: their time stamps are when they arrived.
    pipeline.insert(pipeline.end(), { "!", "kestrowsink", "server-name=" + republished, "sync=false" });
    return pipeline;
}

const std::vector<NetworkTransport>& NetworkTransport::all()
{
    static const std::vector<NetworkTransport> transports {
        { "RtpRaw", Carrier::udp, Payload::raw },
        { "RtpVp8", Carrier::udp, Payload::vp8 },
        { "SrtRaw", Carrier::srt, Payload::raw },
        { "SrtVp8", Carrier::srt, Payload::vp8 },
    };
    return transports;
}

} // namespace kestrow::testing
