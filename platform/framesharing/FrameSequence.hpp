#pragma once

// Takes a FrameClient's frames one at a time, each newer than the last taken, held, and numbered
// on across the server's rings.
//
// A server numbers its frames afresh in each ring it makes (a resize makes one), so a frame's own
// number says nothing about a frame of an earlier ring. The sequence number does: within a ring
// it is the frame's number plus the sequence number at which that ring was joined, so it grows by
// one per frame the server published, and it always grows, across rings and across clients (a
// receiver that moves to another source keeps one FrameSequence, and that source's first frame
// taken follows the last one of the previous source). The first ring is joined at 0: there the
// sequence number is the frame's own.
//
// dropped counts the frames that the server published in the frame's ring since the last frame
// taken, and did not reach the taker (0 for the first frame taken from a client: what came before
// it was never the taker's). Frames of a ring that came and went between two takes are not
// counted; newRing tells that the frame begins another ring, after which anything may have been
// missed.
//
// Not thread-safe: one taker at a time, which holds at most the frame it was given (the client's
// rule: frames held are surfaces its server cannot draw into).

#include "platform/framesharing/FrameClient.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace kestrow::framesharing {

class FrameSequence {
public:
    struct Frame {
        std::shared_ptr<const HeldFrame> held;
        uint64_t sequence = 0;
        uint64_t dropped = 0;
        bool newRing = false;
    };

    // The client's newest frame when it is newer than the last one taken; none otherwise, and
    // none while a new ring is being adopted faster than it can be read.
    std::optional<Frame> takeNewest(FrameClient& client);
    // Whether the client announces a frame newer than the last one taken (nothing is held; the
    // frame may be drawn over before it is taken, and a newer one is taken then).
    bool hasNewFrame(const FrameClient& client) const;
    // The next frame taken comes from another client (or the same one afresh), numbered on.
    void startOver();

    // The sequence number of the last frame taken, 0 before the first.
    uint64_t lastSequence() const { return m_lastSequence; }

private:
    // The ring of the last frame taken, by its control block's descriptor (null before the first
    // and after startOver()).
    std::shared_ptr<const OwnedFd> m_ring;
    bool m_takenFromClient = false;
    uint64_t m_lastNumber = 0;
    uint64_t m_base = 0;
    uint64_t m_lastSequence = 0;
};

} // namespace kestrow::framesharing
