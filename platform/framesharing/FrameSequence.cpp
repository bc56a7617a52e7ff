#include "platform/framesharing/FrameSequence.hpp"

namespace kestrow::framesharing {

namespace {

// A few tries when the ring changes between finding it and holding its frame; the next wake
// tries again.
constexpr int attempts = 4;

} // namespace

std::optional<FrameSequence::Frame> FrameSequence::takeNewest(FrameClient& client)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // The ring by its control block only: a frame is taken each time, and copying the ring's
        // descriptors for it would cost a heap allocation per frame.
        auto ring = client.ringControl();
        if (!ring)
            return std::nullopt;
        bool sameRing = ring == m_ring;
        auto held = client.holdNewestFrame(sameRing ? m_lastNumber : 0);
        // The frame must be of the ring that was asked about: the client may have taken a new
        // one in between, whose numbers mean something else.
        bool ofThatRing = held && held->ringControl() == ring;
        if (!ofThatRing) {
            if (!held && client.ringControl() == ring)
                return std::nullopt; // nothing newer in the ring that is current
            continue;
        }
        Frame frame;
        frame.newRing = !sameRing;
        uint64_t previous = sameRing ? m_lastNumber : 0;
        if (m_takenFromClient)
            frame.dropped = held->number() - previous - 1;
        if (!sameRing) {
            // Another ring of the same client is joined where the last one was left, so that its
            // frames missed show as a gap; the first frame of another client follows the last
            // taken at once (unsigned arithmetic wraps back in the sum); the very first ring is
            // joined at 0.
            if (m_takenFromClient || m_lastSequence == 0)
                m_base = m_lastSequence;
            else
                m_base = m_lastSequence + 1 - held->number();
            m_ring = std::move(ring);
        }
        m_lastNumber = held->number();
        m_lastSequence = m_base + held->number();
        m_takenFromClient = true;
        frame.sequence = m_lastSequence;
        frame.held = std::move(held);
        return frame;
    }
    return std::nullopt;
}

bool FrameSequence::hasNewFrame(const FrameClient& client) const
{
    auto ring = client.ringControl();
    if (!ring)
        return false;
    uint64_t newest = client.newestFrameNumber();
    return ring == m_ring ? newest > m_lastNumber : newest > 0;
}

void FrameSequence::startOver()
{
    m_ring.reset();
    m_takenFromClient = false;
    m_lastNumber = 0;
}

} // namespace kestrow::framesharing
