#pragma once

// A ring of frames: a few surfaces of one size, a small control block shared by everyone who
// takes part, and a wake channel. It is how a frame server's frames reach its clients without the
// server's process, or anyone else, forwarding each frame.
//
// Roles. The owner (the process that runs the frame server) makes the ring. A publisher, the owner
// itself or a process it handed the ring to, draws into a surface no one holds and makes it the
// newest frame; receivers hold the newest frame while they read it. Each role has its own class:
// FrameRing (this file) for the owner, FramePublisher and RingReader for the other two.
//
// The shared control block (RingControl) holds the newest frame's number and surface, and for
// each surface the number and timestamp of the frame in it (0 while it is being drawn). The owner
// also keeps the number of attached receivers there, which publishers read as "has clients".
// Geometry and the number of surfaces are never read from shared memory: they travel with the
// descriptors and are checked on arrival.
//
// Holds. A receiver holds a frame with an open-file-description read lock (F_OFD_SETLK) on its
// own description of that surface's memfd; a publisher draws only into a surface on which it got
// the write lock. The kernel keeps the locks, so a receiver that dies lets go at once, and no
// receiver can take or drop another's hold: each gets descriptions of its own (reopenedForReceiver).
// A receiver that stops holds at most what it held: with three surfaces, a publisher always has
// one that is neither the newest nor held by that receiver.
//
// Nothing a receiver can write reaches another. Its descriptors are read-only, but a process of
// the same user could reopen a memfd read-write through /proc; so receivers get a ring only once
// its control block and surfaces are sealed against new writers (F_SEAL_FUTURE_WRITE): only the
// mappings made before the seal, the owner's and the publisher's, can write. A ring the owner
// publishes into itself is sealed at once (sealForReceivers); one handed to another process is
// sealed by that process's FramePublisher once it has mapped it.
//
// Waking. Each ring has two eventfds: one the owner writes and one for a process it hands the
// ring to, so that no process ever writes to a descriptor another can make blocking. A publisher
// adds 1 per frame, a single system call however many receivers there are. A receiver never gets
// an eventfd: it gets an epoll descriptor of its own that watches both, edge-triggered, which
// wakes it once per write and through which it can neither write nor change their flags.

#include "platform/surface/Surface.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/OwnedFd.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace kestrow::framesharing {

inline constexpr uint32_t defaultRingSize = 3;
inline constexpr uint32_t minRingSize = 2;
inline constexpr uint32_t maxRingSize = 8;

// The control block at the start of the ring's control memfd. Only lock-free 64-bit atomics, so
// processes that map it at different addresses agree on it.
struct RingControl {
    struct Slot {
        std::atomic<uint64_t> frameNumber; // 0: empty, or being drawn
        std::atomic<uint64_t> timestamp;   // CLOCK_MONOTONIC nanoseconds of the frame
    };

    // (frame number << slotBits) | slot of the newest frame; 0 before the first.
    std::atomic<uint64_t> newest;
    std::atomic<uint64_t> receiverCount;
    Slot slots[maxRingSize];

    static constexpr unsigned slotBits = 4;
    static constexpr uint64_t slotMask = (uint64_t(1) << slotBits) - 1;
    static uint64_t pack(uint64_t frameNumber, uint32_t slot) { return frameNumber << slotBits | slot; }
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(maxRingSize <= RingControl::slotMask + 1);

// A mapping of a control memfd: shared, read-write or read-only; unmapped on destruction.
class ControlMapping {
public:
    // Checks the descriptor first: a memfd that cannot shrink or grow, large enough for the block.
    static std::expected<ControlMapping, Error> map(const OwnedFd& control, bool writable);

    ControlMapping() = default;
    ~ControlMapping();
    ControlMapping(ControlMapping&& other) noexcept;
    ControlMapping& operator=(ControlMapping&& other) noexcept;

    RingControl* get() const { return m_control; }
    RingControl* operator->() const { return m_control; }

private:
    explicit ControlMapping(RingControl* control) : m_control(control) { }
    RingControl* m_control = nullptr;
};

// The descriptors of a ring, as they travel to a publisher or a receiver. wake is an eventfd for
// a publisher and an epoll descriptor for a receiver.
struct RingHandles {
    std::shared_ptr<const OwnedFd> control;
    std::shared_ptr<const OwnedFd> wake;
    std::vector<std::shared_ptr<Surface>> slots;
};

// Seals the control block and every surface against new writers (they must be writable
// descriptors); true when all are sealed so, by this call or before.
bool sealAgainstNewWriters(const RingHandles& handles);
bool isSealedAgainstNewWriters(const RingHandles& handles);

// The owner's ring: it makes the memory and keeps the receiver count.
class FrameRing {
public:
    // size surfaces (minRingSize to maxRingSize) of width x height ('BGRA', Surface::create),
    // mapped writable in this process. Sealed against new writers at once (Sealing::now), when
    // this process alone publishes into it, or later (sealForReceivers, or by the process it is
    // handed to), when another process must map it first.
    enum class Sealing { now, later };
    static std::expected<std::shared_ptr<FrameRing>, Error> create(uint32_t width, uint32_t height,
        uint32_t size = defaultRingSize, Sealing sealing = Sealing::now);

    uint32_t size() const { return uint32_t(m_handles.slots.size()); }
    const SurfaceGeometry& geometry() const { return m_handles.slots.front()->geometry(); }
    // Read-write descriptors, for the owner's own publishing (wake: the owner's eventfd).
    const RingHandles& handles() const { return m_handles; }
    // The same with the other eventfd, for a process that publishes for the owner.
    RingHandles handOverHandles() const;
    // Descriptions of their own for one receiver, read-only, and an epoll descriptor of its own
    // that watches both eventfds: its holds are its own, and it can write nothing that others
    // read. Fails (EAGAIN) while the ring is not sealed against new writers.
    std::expected<RingHandles, Error> reopenedForReceiver() const;
    // Seals it now, for an owner that publishes into it itself.
    bool sealForReceivers();
    // Asks the descriptors only until it is sealed (a seal is never taken off): an owner that
    // publishes asks before each frame it begins.
    bool isSealedForReceivers() const;

    void setReceiverCount(uint64_t count);
    RingControl& control() const { return *m_control->get(); }
    // The owner's writable mapping of the control block, which its own publishers share: once the
    // ring is sealed, no new writable mapping can be made.
    const std::shared_ptr<ControlMapping>& controlMapping() const { return m_control; }

private:
    struct ConstructionKey { };

public:
    FrameRing(ConstructionKey, RingHandles handles, std::shared_ptr<const OwnedFd> handOverWake, ControlMapping control);

private:
    RingHandles m_handles;
    std::shared_ptr<const OwnedFd> m_handOverWake;
    std::shared_ptr<ControlMapping> m_control;
    mutable std::atomic<bool> m_sealed = false; // seen sealed once, by whoever sealed it
};

// Whether a descriptor is an eventfd, or an epoll descriptor (received descriptors are checked
// before anyone uses them).
bool isEventFd(int fd);
bool isEpollFd(int fd);

namespace ring {

// Takes (F_RDLCK) or drops (F_UNLCK) this description's lock on a surface's memfd, never waiting.
bool tryLock(int fd, short type);
uint64_t monotonicNanoseconds();

} // namespace ring

} // namespace kestrow::framesharing
