#include "platform/framesharing/RingReader.hpp"

#include "platform/framesharing/FramePublisher.hpp"

#include <fcntl.h>

namespace kestrow::framesharing {

namespace {

// A publisher that replaces the newest frame between our read and our lock every time is
// drawing faster than we can hold; after this many tries we leave it for the next wake.
constexpr int holdAttempts = 4;

} // namespace

HeldFrame::HeldFrame(ConstructionKey, std::shared_ptr<RingReader> reader, uint32_t slot, uint64_t number, uint64_t timestamp)
    : m_reader(std::move(reader))
    , m_slot(slot)
    , m_number(number)
    , m_timestamp(timestamp)
{
}

HeldFrame::~HeldFrame()
{
    m_reader->release(m_slot);
}

RingReader::RingReader(ConstructionKey, RingHandles handles, ControlMapping control)
    : m_handles(std::move(handles))
    , m_control(std::move(control))
{
}

std::expected<std::shared_ptr<RingReader>, Error> RingReader::adopt(RingHandles handles)
{
    // Sealed against new writers, or another receiver could write what we read.
    if (!isPlausibleRing(handles, false) || !isSealedAgainstNewWriters(handles))
        return std::unexpected(Error::withCode("RingReader::adopt", EINVAL));
    auto control = ControlMapping::map(*handles.control, false);
    if (!control)
        return std::unexpected(control.error());
    return std::make_shared<RingReader>(ConstructionKey {}, std::move(handles), std::move(*control));
}

std::shared_ptr<const HeldFrame> RingReader::holdNewest(uint64_t after)
{
    const auto& control = *m_control.get();
    for (int attempt = 0; attempt < holdAttempts; ++attempt) {
        auto newest = readNewest();
        if (!newest)
            return nullptr;
        auto [number, slot] = *newest;
        if (number == 0 || number <= after)
            return nullptr;
        if (!retain(slot))
            continue; // being drawn into: the newest has moved on
        // Acquire: what the publisher drew before it stored this number is what we read.
        if (control.slots[slot].frameNumber.load(std::memory_order_acquire) == number) {
            uint64_t timestamp = control.slots[slot].timestamp.load(std::memory_order_relaxed);
            return std::make_shared<const HeldFrame>(HeldFrame::ConstructionKey {}, shared_from_this(), slot, number, timestamp);
        }
        release(slot);
    }
    return nullptr;
}

std::optional<std::pair<uint64_t, uint32_t>> RingReader::readNewest()
{
    // Read under the lock: two threads that read one after the other and compared in the other
    // order would take a frame number that went up for one that went down.
    std::lock_guard lock(m_mutex);
    uint64_t newest = m_control->newest.load(std::memory_order_acquire);
    uint64_t number = newest >> RingControl::slotBits;
    auto slot = uint32_t(newest & RingControl::slotMask);
    if (!m_broken && (newest != 0 || m_highestSeen != 0) && (slot >= size() || number < m_highestSeen))
        m_broken = true;
    if (m_broken)
        return std::nullopt;
    m_highestSeen = number;
    return std::pair(number, slot);
}

std::pair<uint64_t, std::shared_ptr<Surface>> RingReader::newestUnheld()
{
    auto newest = readNewest();
    if (!newest || newest->first == 0)
        return { 0, nullptr };
    return { newest->first, m_handles.slots[newest->second] };
}

uint64_t RingReader::newestNumber()
{
    auto newest = readNewest();
    return newest ? newest->first : 0;
}

bool RingReader::isBroken() const
{
    std::lock_guard lock(m_mutex);
    return m_broken;
}

bool RingReader::retain(uint32_t slot)
{
    std::lock_guard lock(m_mutex);
    if (m_holds[slot] == 0 && !ring::tryLock(m_handles.slots[slot]->fd(), F_RDLCK))
        return false;
    ++m_holds[slot];
    return true;
}

void RingReader::release(uint32_t slot)
{
    std::lock_guard lock(m_mutex);
    if (--m_holds[slot] == 0)
        ring::tryLock(m_handles.slots[slot]->fd(), F_UNLCK);
}

} // namespace kestrow::framesharing
