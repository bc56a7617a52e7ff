/*
 * Makes a ring's memory, guards it against late writers and gives each receiver its own view of
 * it. FrameRing::create() builds surfaces, control memfd, writable mapping and two eventfds in
 * that order, and seals against new writers last, because a shared writable mapping can no longer
 * be made after the seal. reopenedForReceiver() checks for that seal before it opens any
 * descriptor for a receiver. Publishers and receivers both go through ControlMapping::map() and
 * ring::tryLock().
 */
#include "platform/framesharing/FrameRing.hpp"

#include "platform/system/System.hpp"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace kestrow::framesharing {

namespace {

// Its size can never change; whether it is sealed against new writers is the caller's to check.
constexpr unsigned controlSeals = F_SEAL_SHRINK | F_SEAL_GROW;

// Rounds the block up to whole pages: it takes 16 + 8 * 16 = 144 bytes, so with 4096-byte pages
// this gives (144 + 4095) / 4096 * 4096 = 4096.
size_t controlSize()
{
    auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (sizeof(RingControl) + page - 1) / page * page;
}

// Another open file description of the same file, read-only. /proc/self/fd reopens a memfd as a
// new description, which is what makes a receiver's locks its own.
std::expected<OwnedFd, Error> reopenReadOnly(int fd)
{
    return system::open("/proc/self/fd/" + std::to_string(fd), O_RDONLY);
}

} // namespace

std::expected<ControlMapping, Error> ControlMapping::map(const OwnedFd& control, bool writable)
{
    // Seals are checked before the size: once shrinking is ruled out, the size read below stays
    // true, and no later access can fault past the end of the file. A descriptor that does not
    // support seals gives -1 and is refused.
    int seals = ::fcntl(control.get(), F_GET_SEALS);
    if (seals < 0 || (static_cast<unsigned>(seals) & controlSeals) != controlSeals)
        return std::unexpected(Error::withCode("ring control", EINVAL));
    auto st = system::fstat(control.get());
    if (!st || !S_ISREG(st->st_mode) || st->st_size < off_t(controlSize()))
        return std::unexpected(Error::withCode("ring control", EINVAL));
    int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* address = ::mmap(nullptr, controlSize(), protection, MAP_SHARED, control.get(), 0);
    if (address == MAP_FAILED)
        return std::unexpected(Error::fromErrno("mmap(ring control)"));
    return ControlMapping(static_cast<RingControl*>(address));
}

ControlMapping::~ControlMapping()
{
    if (m_control)
        ::munmap(m_control, controlSize());
}

// The source is left null, so its destructor unmaps nothing.
ControlMapping::ControlMapping(ControlMapping&& other) noexcept
    : m_control(std::exchange(other.m_control, nullptr))
{
}

ControlMapping& ControlMapping::operator=(ControlMapping&& other) noexcept
{
    // Without this check, assigning a mapping to itself would unmap the block and keep the dead
    // address.
    if (this != &other) {
        if (m_control)
            ::munmap(m_control, controlSize());
        m_control = std::exchange(other.m_control, nullptr);
    }
    return *this;
}

// Public so that make_shared can call it. The mapping is held by shared_ptr, so a publisher from
// FramePublisher::forRing() keeps it mapped even when the ring goes first.
FrameRing::FrameRing(ConstructionKey, RingHandles handles, std::shared_ptr<const OwnedFd> handOverWake, ControlMapping control)
    : m_handles(std::move(handles))
    , m_handOverWake(std::move(handOverWake))
    , m_control(std::make_shared<ControlMapping>(std::move(control)))
{
}

bool sealAgainstNewWriters(const RingHandles& handles)
{
    bool sealed = sealMemfdAgainstNewWriters(handles.control->get());
    // The call stands left of &&, so the remaining surfaces are still sealed after one has failed.
    for (const auto& slot : handles.slots)
        sealed = slot->sealAgainstNewWriters() && sealed;
    return sealed;
}

bool isSealedAgainstNewWriters(const RingHandles& handles)
{
    if (!isMemfdSealedAgainstNewWriters(handles.control->get()))
        return false;
    for (const auto& slot : handles.slots) {
        if (!slot->isSealedAgainstNewWriters())
            return false;
    }
    return true;
}

std::expected<std::shared_ptr<FrameRing>, Error> FrameRing::create(uint32_t width, uint32_t height, uint32_t size, Sealing sealing)
{
    if (size < minRingSize || size > maxRingSize)
        return std::unexpected(Error::withCode("FrameRing::create", EINVAL));
    RingHandles handles;
    for (uint32_t i = 0; i < size; ++i) {
        auto surface = Surface::create(width, height, Surface::Sealing::later);
        if (!surface)
            return std::unexpected(surface.error());
        // Mapped now, while it still can be: once sealed, no mapping made later may write.
        if (auto mapped = (*surface)->map(); !mapped)
            return std::unexpected(mapped.error());
        handles.slots.push_back(std::move(*surface));
    }

    auto control = system::memfdCreate("kestrow-ring", MFD_ALLOW_SEALING);
    if (!control)
        return std::unexpected(control.error());
    // Must come before the seals, which would forbid growing the empty memfd. The new bytes read
    // as zero, which is the valid starting state: no newest frame, no receivers, every slot empty.
    if (system::retryOnEintr([&] { return ::ftruncate(control->get(), off_t(controlSize())); }) < 0)
        return std::unexpected(Error::fromErrno("ftruncate"));
    // ControlMapping::map() below refuses a memfd without these two seals.
    if (::fcntl(control->get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) < 0)
        return std::unexpected(Error::fromErrno("fcntl(F_ADD_SEALS)"));
    auto mapping = ControlMapping::map(*control, true);
    if (!mapping)
        return std::unexpected(mapping.error());

    // Non-blocking, so a write to a full counter fails with EAGAIN, which wakeReceivers() handles,
    // instead of stalling the publisher.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return std::unexpected(Error::fromErrno("eventfd"));
    handles.wake = std::make_shared<const OwnedFd>(wake);
    int handOverWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (handOverWake < 0)
        return std::unexpected(Error::fromErrno("eventfd"));
    handles.control = std::make_shared<const OwnedFd>(std::move(*control));
    auto ring = std::make_shared<FrameRing>(ConstructionKey {}, std::move(handles), std::make_shared<const OwnedFd>(handOverWake),
        std::move(*mapping));
    if (sealing == Sealing::now && !ring->sealForReceivers())
        return std::unexpected(Error::fromErrno("sealing the ring"));
    return ring;
}

bool FrameRing::sealForReceivers()
{
    // A failed attempt leaves the flag false, so the next call tries again.
    if (!m_sealed.load(std::memory_order_relaxed) && sealAgainstNewWriters(m_handles))
        m_sealed.store(true, std::memory_order_relaxed);
    return m_sealed.load(std::memory_order_relaxed);
}

bool FrameRing::isSealedForReceivers() const
{
    // Seals belong to the memfd and not to one descriptor, so this also sees a seal that another
    // process put on through its own copy.
    if (!m_sealed.load(std::memory_order_relaxed) && isSealedAgainstNewWriters(m_handles))
        m_sealed.store(true, std::memory_order_relaxed);
    return m_sealed.load(std::memory_order_relaxed);
}

RingHandles FrameRing::handOverHandles() const
{
    // The copy shares ownership of the control descriptor and surfaces; only wake is swapped.
    RingHandles handles = m_handles;
    handles.wake = m_handOverWake;
    return handles;
}

std::expected<RingHandles, Error> FrameRing::reopenedForReceiver() const
{
    // EAGAIN because a later call can succeed, once the publishing process has sealed the ring.
    if (!isSealedForReceivers())
        return std::unexpected(Error::withCode("FrameRing::reopenedForReceiver", EAGAIN));
    RingHandles reopened;
    auto control = reopenReadOnly(m_handles.control->get());
    if (!control)
        return std::unexpected(control.error());
    reopened.control = std::make_shared<const OwnedFd>(std::move(*control));
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return std::unexpected(Error::fromErrno("epoll_create1"));
    reopened.wake = std::make_shared<const OwnedFd>(epoll);
    for (int wake : { m_handles.wake->get(), m_handOverWake->get() }) {
        epoll_event event {};
        // Edge-triggered because an eventfd stays readable while its counter is above zero:
        // level-triggered, every wait after the first frame would return at once.
        event.events = EPOLLIN | EPOLLET;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) < 0)
            return std::unexpected(Error::fromErrno("epoll_ctl"));
    }
    for (const auto& slot : m_handles.slots) {
        auto fd = reopenReadOnly(slot->fd());
        if (!fd)
            return std::unexpected(fd.error());
        auto surface = Surface::adopt(std::move(*fd), slot->geometry());
        if (!surface)
            return std::unexpected(surface.error());
        // Slot order must be kept, since the control block names surfaces by index: a newest value
        // of 82 is 5 << 4 | 2, frame 5 in slots[2].
        reopened.slots.push_back(std::move(*surface));
    }
    return reopened;
}

void FrameRing::setReceiverCount(uint64_t count)
{
    (*m_control)->receiverCount.store(count, std::memory_order_release);
}

namespace {

bool isAnonymousInodeOf(int fd, std::string_view kind)
{
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    char target[64] = {};
    // readlink() adds no terminator, so the comparison uses the returned length. A failed call
    // gives -1 and counts as no match.
    auto length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 && std::string_view(target, size_t(length)) == kind;
}

} // namespace

bool isEventFd(int fd)
{
    return isAnonymousInodeOf(fd, "anon_inode:[eventfd]");
}

bool isEpollFd(int fd)
{
    return isAnonymousInodeOf(fd, "anon_inode:[eventpoll]");
}

namespace ring {

// Also takes F_WRLCK, as beginFrame() does. False covers any failure, not just a conflicting lock.
bool tryLock(int fd, short type)
{
    // Zeroed because F_OFD_SETLK requires l_pid to be 0. A start and length of 0 cover the whole
    // file, whatever its size.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return system::retryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0;
}

uint64_t monotonicNanoseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
    // 2,000,000,005.
    return uint64_t(now.tv_sec) * 1'000'000'000 + uint64_t(now.tv_nsec);
}

} // namespace ring

} // namespace kestrow::framesharing
