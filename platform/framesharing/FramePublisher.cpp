#include "platform/framesharing/FramePublisher.hpp"

#include "platform/system/System.hpp"

#include <utility>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrow::framesharing {

bool isPlausibleRing(const RingHandles& handles, bool writable)
{
    if (!handles.control || !handles.wake || handles.slots.size() < minRingSize || handles.slots.size() > maxRingSize)
        return false;
    // A publisher writes an eventfd; a receiver is given an epoll descriptor that watches it.
    if (writable ? !isEventFd(handles.wake->get()) : !isEpollFd(handles.wake->get()))
        return false;
    const auto& first = handles.slots.front();
    for (const auto& slot : handles.slots) {
        if (!slot || slot->geometry() != first->geometry() || (writable && !slot->isWritable()))
            return false;
    }
    const auto& geometry = first->geometry();
    return geometry.pixelFormat == Surface::pixelFormatBGRA && geometry.bytesPerElement == 4 && geometry.planeCount == 0;
}

std::expected<FramePublisher, Error> FramePublisher::adopt(RingHandles handles)
{
    if (!isPlausibleRing(handles, true))
        return std::unexpected(Error::withCode("FramePublisher::adopt", EINVAL));
    auto control = ControlMapping::map(*handles.control, true);
    if (!control)
        return std::unexpected(control.error());
    return FramePublisher(std::move(handles), std::make_shared<ControlMapping>(std::move(*control)));
}

FramePublisher FramePublisher::forRing(const FrameRing& ring)
{
    return FramePublisher(ring.handles(), ring.controlMapping());
}

FramePublisher::DrawingFrame::DrawingFrame(DrawingFrame&& other) noexcept
    : m_surface(std::move(other.m_surface))
    , m_slot(other.m_slot)
    , m_drawing(std::move(other.m_drawing))
{
}

FramePublisher::DrawingFrame::~DrawingFrame()
{
    // Unpublished: the surface's frame number stays 0, so no receiver takes what was half drawn.
    if (m_surface)
        giveBack();
}

void FramePublisher::DrawingFrame::giveBack()
{
    // In this order: a frame begun next may take the surface only once our lock is gone, or our
    // unlock would drop the lock it then shares with us.
    ring::tryLock(m_surface->fd(), F_UNLCK);
    m_drawing->fetch_and(~(uint32_t(1) << m_slot), std::memory_order_release);
    m_surface.reset();
}

std::optional<FramePublisher::DrawingFrame> FramePublisher::beginFrame(std::optional<uint32_t> excludedSlot)
{
    auto& control = *m_control->get();
    uint32_t count = size();
    uint64_t newest = control.newest.load(std::memory_order_acquire);
    uint32_t newestSlot = newest == 0 ? count : uint32_t(newest & RingControl::slotMask);

    // Oldest frame first: it is the one receivers are least likely to want.
    std::array<std::pair<uint64_t, uint32_t>, maxRingSize> candidates;
    uint32_t candidateCount = 0;
    uint32_t drawing = m_drawing->load(std::memory_order_acquire);
    for (uint32_t slot = 0; slot < count; ++slot) {
        if (slot == newestSlot || slot == excludedSlot || (drawing & (uint32_t(1) << slot)))
            continue;
        candidates[candidateCount++] = { control.slots[slot].frameNumber.load(std::memory_order_relaxed), slot };
    }
    // At most eight: an insertion sort, in place.
    for (uint32_t i = 1; i < candidateCount; ++i) {
        for (uint32_t j = i; j > 0 && candidates[j] < candidates[j - 1]; --j)
            std::swap(candidates[j], candidates[j - 1]);
    }
    for (uint32_t i = 0; i < candidateCount; ++i) {
        uint32_t slot = candidates[i].second;
        const auto& surface = m_handles.slots[slot];
        if (!ring::tryLock(surface->fd(), F_WRLCK))
            continue; // a receiver holds it
        // Marked before anything is drawn: a receiver that read this surface's old frame number
        // as the newest and locks it after we let go finds the number changed.
        control.slots[slot].frameNumber.store(0, std::memory_order_release);
        m_drawing->fetch_or(uint32_t(1) << slot, std::memory_order_relaxed);
        return DrawingFrame(surface, slot, m_drawing);
    }
    return std::nullopt;
}

uint64_t FramePublisher::publish(DrawingFrame frame, uint64_t timestamp)
{
    auto& control = *m_control->get();
    uint64_t number = (control.newest.load(std::memory_order_relaxed) >> RingControl::slotBits) + 1;
    auto& slot = control.slots[frame.m_slot];
    slot.timestamp.store(timestamp, std::memory_order_relaxed);
    slot.frameNumber.store(number, std::memory_order_release);
    control.newest.store(RingControl::pack(number, frame.m_slot), std::memory_order_release);
    frame.giveBack();
    wakeReceivers();
    return number;
}

void FramePublisher::wakeReceivers()
{
    uint64_t one = 1;
    int wake = m_handles.wake->get();
    if (system::retryOnEintr([&] { return ::write(wake, &one, sizeof one); }) == sizeof one)
        return;
    // Full: the counter only fills when someone wrote close to its limit on purpose. Emptied and
    // written again, so the receivers still hear of this frame.
    uint64_t drained = 0;
    if (errno == EAGAIN && ::read(wake, &drained, sizeof drained) == sizeof drained)
        (void)system::retryOnEintr([&] { return ::write(wake, &one, sizeof one); });
}

uint64_t FramePublisher::receiverCount() const
{
    return (*m_control)->receiverCount.load(std::memory_order_acquire);
}

} // namespace kestrow::framesharing
