#pragma once

// A receiver's view of a ring (FrameRing.hpp): the control block mapped read-only and surfaces
// of its own descriptions, so the frames it holds are held by it alone.
//
// holdNewest() holds the newest frame: it reads the newest (number, surface) from the control
// block, takes its read lock on that surface and reads the surface's number again; only when
// both agree is the frame whole and its own until the HeldFrame goes. A publisher that got there
// first leaves the number changed, and the reader tries again with what is newest then.
//
// Whatever the control block says is checked before use: a surface index out of range or a
// frame number that goes down is a ring in disorder, which makes the reader broken for good
// (isBroken()); a receiver then drops the ring. Nothing a publisher writes can make a reader
// index outside its surfaces.
//
// Thread-safe: holdNewest() may be called from any thread, and HeldFrames may be released on any.

#include "platform/framesharing/FrameRing.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace kestrow::framesharing {

class RingReader;

// One whole frame, held: its surface is not drawn into until the last copy of this goes.
class HeldFrame {
public:
    ~HeldFrame();
    HeldFrame(const HeldFrame&) = delete;
    HeldFrame& operator=(const HeldFrame&) = delete;

    uint64_t number() const { return m_number; }
    uint64_t timestamp() const { return m_timestamp; }
    const std::shared_ptr<Surface>& surface() const;
    uint32_t slot() const { return m_slot; }
    // The control block of the ring the frame is held in: which ring it is.
    const std::shared_ptr<const OwnedFd>& ringControl() const;

private:
    friend class RingReader;
    struct ConstructionKey { };

public:
    HeldFrame(ConstructionKey, std::shared_ptr<RingReader> reader, uint32_t slot, uint64_t number, uint64_t timestamp);

private:
    std::shared_ptr<RingReader> m_reader;
    uint32_t m_slot;
    uint64_t m_number;
    uint64_t m_timestamp;
};

class RingReader : public std::enable_shared_from_this<RingReader> {
public:
    // Fails (EINVAL) unless the handles pass isPlausibleRing as a receiver's and the ring is sealed
    // against new writers.
    static std::expected<std::shared_ptr<RingReader>, Error> adopt(RingHandles handles);

    // The newest whole frame when it is newer than `after` (a frame number); none otherwise, or
    // when the publisher keeps drawing over it faster than it can be held.
    std::shared_ptr<const HeldFrame> holdNewest(uint64_t after = 0);
    // The newest frame's number and surface, not held: for a caller that only passes the
    // surface on. (0, null) before the first frame or once the ring is in disorder.
    std::pair<uint64_t, std::shared_ptr<Surface>> newestUnheld();
    // The newest frame number the control block announces, 0 before the first (not held), or
    // once the ring is in disorder.
    uint64_t newestNumber();
    bool isBroken() const;

    uint32_t size() const { return uint32_t(m_handles.slots.size()); }
    const SurfaceGeometry& geometry() const { return m_handles.slots.front()->geometry(); }
    const RingHandles& handles() const { return m_handles; }
    int wakeFd() const { return m_handles.wake->get(); }

private:
    friend class HeldFrame;
    struct ConstructionKey { };

public:
    RingReader(ConstructionKey, RingHandles handles, ControlMapping control);

private:
    // Holds are counted per surface: the lock is one per description, taken by the first hold
    // and dropped by the last.
    bool retain(uint32_t slot);
    // The newest (frame number, surface), checked; none once the ring is in disorder.
    std::optional<std::pair<uint64_t, uint32_t>> readNewest();
    void release(uint32_t slot);

    RingHandles m_handles;
    ControlMapping m_control;
    mutable std::mutex m_mutex;
    uint32_t m_holds[maxRingSize] = {};
    uint64_t m_highestSeen = 0;
    bool m_broken = false;
};

// The reader's own surface for that slot, which it keeps for as long as any frame holds it.
inline const std::shared_ptr<Surface>& HeldFrame::surface() const
{
    return m_reader->m_handles.slots[m_slot];
}

inline const std::shared_ptr<const OwnedFd>& HeldFrame::ringControl() const
{
    return m_reader->m_handles.control;
}

} // namespace kestrow::framesharing
