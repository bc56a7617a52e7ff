#pragma once

// GStreamer's own network transports, as the gst-launch-1.0 pipelines that the README shows,
// between a frame-sharing source on one machine and its copy republished on another: the sender
// receives the source with kestrowsrc and sends it on, the receiver republishes what arrives with
// kestrowsink. The payload is the frames themselves (raw video in RTP, RFC 4175), or VP8 in RTP;
// the carrier is plain UDP, or SRT, which carries the same RTP packets and resends what was lost.
//
// Which end listens: over UDP the receiver binds the port and the sender sends to it; over SRT the
// sender listens and the receiver calls it. The listening end starts first.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kestrow::testing {

struct NetworkTransport {
    enum class Carrier { udp, srt };
    enum class Payload { raw, vp8 };

    struct Settings {
        // The source's size, which the receiver of raw frames must know (RTP carries no caps).
        uint32_t width = 0;
        uint32_t height = 0;
        // The path's MTU: an RTP packet over UDP is 28 bytes smaller (the IPv4 and UDP headers).
        // SRT sends 1316 bytes of payload a packet whatever the path.
        uint32_t linkMtu = 1500;
        uint32_t vp8BitsPerSecond = 8'000'000;
        // How long SRT's receiver holds packets back, so that it can ask again for lost ones.
        uint32_t srtLatencyMilliseconds = 40;
    };

    // The listening end's address and port.
    struct Endpoint {
        std::string host;
        uint16_t port = 0;
    };

    std::string name;
    Carrier carrier;
    Payload payload;

    // gst-launch-1.0's arguments after its options: the pipeline, token by token.
    std::vector<std::string> sender(const std::string& source, const Endpoint& endpoint, const Settings& settings) const;
    std::vector<std::string> receiver(const std::string& republished, const Endpoint& endpoint, const Settings& settings) const;

    bool senderListens() const { return carrier == Carrier::srt; }
    // Whether a frame that arrives is pixel for pixel the one sent.
    bool exact() const { return payload == Payload::raw; }

    // RTP raw and VP8 over UDP, and both over SRT.
    static const std::vector<NetworkTransport>& all();

    friend std::ostream& operator<<(std::ostream& out, const NetworkTransport& transport) { return out << transport.name; }
};

} // namespace kestrow::testing
