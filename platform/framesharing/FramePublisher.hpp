#pragma once

// Publishes frames into a ring (FrameRing.hpp): in the process that owns the frame server, or in
// any process the owner handed the ring's read-write descriptors to. Frames go from here to the
// receivers directly: a publish is a few stores into the control block, dropping a lock and one
// write to the wake eventfd.
//
// beginFrame() picks the surface to draw into: the one whose frame is oldest among those that are
// not the newest and that no receiver holds, locked for writing so that no receiver can take it
// while it is drawn. None when every other surface is held; the caller skips that frame, as it
// would for a receiver that is not ready, and never waits. A surface is given to one DrawingFrame
// at a time: frames begun and not yet published or dropped may be drawn side by side, each in a
// surface of its own. The write lock alone would not keep them apart, since the locks of one
// open file description never conflict with each other. publish() makes the drawn surface the
// newest frame, numbered one above the newest the ring has seen, with the given timestamp.
// A DrawingFrame dropped without publish() gives its surface back unpublished.
//
// Everything the publisher reads from the control block (the newest frame, the receiver count)
// may have been written by another publisher of the same ring and is only ever used as a hint
// about whom to skip; nothing is indexed by it unchecked.
//
// One thread at a time per publisher (a DrawingFrame may be dropped on any); separate publishers
// of one ring must not publish at once.

#include "platform/framesharing/FrameRing.hpp"

#include <atomic>
#include <optional>

namespace kestrow::framesharing {

class FramePublisher {
public:
    // Checks the handles (control memfd, eventfd, 2 to 8 writable surfaces of one geometry) and
    // maps the control block read-write. A process that was handed the ring then maps its
    // surfaces too (Surface::map) and seals it (sealAgainstNewWriters), which lets its owner give
    // it to receivers; until then it has none.
    static std::expected<FramePublisher, Error> adopt(RingHandles handles);
    // The owner's own publisher of its ring, sharing its mappings (so also once it is sealed).
    static FramePublisher forRing(const FrameRing& ring);

    class DrawingFrame {
    public:
        DrawingFrame(DrawingFrame&& other) noexcept;
        DrawingFrame& operator=(DrawingFrame&&) = delete;
        ~DrawingFrame();

        const std::shared_ptr<Surface>& surface() const { return m_surface; }
        uint32_t slot() const { return m_slot; }

    private:
        friend class FramePublisher;
        DrawingFrame(std::shared_ptr<Surface> surface, uint32_t slot, std::shared_ptr<std::atomic<uint32_t>> drawing)
            : m_surface(std::move(surface)), m_slot(slot), m_drawing(std::move(drawing)) { }
        // Unlocks the surface, then lets the publisher give it out again.
        void giveBack();
        std::shared_ptr<Surface> m_surface; // null once published or moved from
        uint32_t m_slot = 0;
        std::shared_ptr<std::atomic<uint32_t>> m_drawing;
    };

    // excludedSlot: a surface this publisher must never pick (none by default).
    std::optional<DrawingFrame> beginFrame(std::optional<uint32_t> excludedSlot = std::nullopt);
    // The frame's number.
    uint64_t publish(DrawingFrame frame, uint64_t timestamp = ring::monotonicNanoseconds());

    // The attached receivers, as the ring's owner counts them.
    uint64_t receiverCount() const;
    uint32_t size() const { return uint32_t(m_handles.slots.size()); }
    const RingHandles& handles() const { return m_handles; }

private:
    FramePublisher(RingHandles handles, std::shared_ptr<ControlMapping> control)
        : m_handles(std::move(handles)), m_control(std::move(control)), m_drawing(std::make_shared<std::atomic<uint32_t>>(0)) { }
    void wakeReceivers();

    RingHandles m_handles;
    std::shared_ptr<ControlMapping> m_control;
    // One bit per surface given to a DrawingFrame that is not yet published or dropped; shared
    // with those frames, which may outlive this publisher.
    std::shared_ptr<std::atomic<uint32_t>> m_drawing;
};

// Checks what arrived as a ring: a control memfd, a wake descriptor (an eventfd for a publisher,
// an epoll descriptor for a receiver) and 2 to 8 surfaces of one 'BGRA' geometry, writable for a
// publisher. Shared by publishers and receivers.
bool isPlausibleRing(const RingHandles& handles, bool writable);

} // namespace kestrow::framesharing
