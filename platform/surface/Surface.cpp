/*
 * Creates pixel surfaces in sealed memfds, accepts ones received from other processes, and maps
 * them on demand. Creation goes in a fixed order: compute the layout, size the file, then seal it.
 * Adoption checks the geometry, then the seals, then the size and access mode, and builds the
 * object only when all of them pass. Both routes record whether the memory can be written, and
 * map() uses that to choose its protection. The sealing functions work on a bare descriptor, and
 * the Surface methods forward to them.
 */
#include "platform/surface/Surface.hpp"

#include "platform/system/System.hpp"

#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace kestrow {

namespace {

constexpr unsigned requiredSeals = F_SEAL_SHRINK | F_SEAL_GROW;
// Either of these stops new writable mappings, so tests for write protection accept one or the
// other.
constexpr unsigned writeSeals = F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;

uint64_t alignUp(uint64_t value, uint64_t alignment)
{
    // Rounds up by whole division: 400 to a multiple of 64 is 463 / 64 = 7, times 64 = 448. The
    // alignment must not be zero.
    return (value + alignment - 1) / alignment * alignment;
}

std::unexpected<Error> invalid(const char* call)
{
    return std::unexpected(Error::withCode(call, EINVAL));
}

// Every field is a 32-bit number that came from a peer, so each product is taken in 64 bits.
bool isPlausible(const SurfaceGeometry& geometry)
{
    if (geometry.width == 0 || geometry.width > Surface::maxDimension)
        return false;
    if (geometry.height == 0 || geometry.height > Surface::maxDimension)
        return false;
    if (geometry.bytesPerElement == 0 || geometry.bytesPerElement > Surface::maxBytesPerElement)
        return false;
    if (geometry.planeCount > Surface::maxPlaneCount)
        return false;
    // A row must hold all its pixels: 100 pixels of 4 bytes need at least 400, and any padding
    // beyond that is accepted.
    if (uint64_t(geometry.bytesPerRow) < uint64_t(geometry.width) * geometry.bytesPerElement)
        return false;
    return uint64_t(geometry.bytesPerRow) * geometry.height <= Surface::maxAllocationSize;
}

} // namespace

// Keeps the mutex and the mapping together behind a pointer, which leaves the mutex out of the
// header.
struct Surface::Mapping {
    std::mutex mutex;
    std::byte* address = nullptr;
    size_t size = 0;

    ~Mapping()
    {
        if (address)
            ::munmap(address, size);
    }
};

Surface::Surface(ConstructionKey, OwnedFd fd, const SurfaceGeometry& geometry, size_t allocationSize, uint64_t surfaceID, bool writable)
    : m_fd(std::move(fd))
    , m_geometry(geometry)
    , m_allocationSize(allocationSize)
    , m_surfaceID(surfaceID)
    , m_writable(writable)
    , m_mapping(std::make_unique<Mapping>())
{
}

// Defined here because the unique_ptr can only delete Mapping where that type is complete.
Surface::~Surface() = default;

std::expected<std::shared_ptr<Surface>, Error> Surface::create(uint32_t width, uint32_t height, Sealing sealing)
{
    // These limits also keep the 32-bit cast below exact: the widest row is 32768 * 4 = 131072
    // bytes.
    if (width == 0 || width > maxDimension || height == 0 || height > maxDimension)
        return invalid("Surface::create");

    SurfaceGeometry geometry {
        .width = width,
        .height = height,
        .pixelFormat = pixelFormatBGRA,
        .bytesPerElement = 4,
        .planeCount = 0,
        .bytesPerRow = static_cast<uint32_t>(alignUp(uint64_t(width) * 4, 64)),
    };
    auto pageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // For 100 by 30 pixels a row is 448 bytes and the height counts as 32, which gives 14336
    // bytes, or 16384 with 4096-byte pages. The largest surface comes to exactly 4 GiB, which
    // adopt() still accepts.
    auto size = alignUp(uint64_t(geometry.bytesPerRow) * alignUp(height, 4), pageSize);

    auto fd = system::memfdCreate("kestrow-surface", MFD_ALLOW_SEALING);
    if (!fd)
        return std::unexpected(fd.error());
    // The size has to be set before the seals go on, since F_SEAL_GROW would refuse it afterwards.
    if (system::retryOnEintr([&] { return ::ftruncate(fd->get(), static_cast<off_t>(size)); }) < 0)
        return std::unexpected(Error::fromErrno("ftruncate"));
    unsigned seals = requiredSeals | (sealing == Sealing::now ? F_SEAL_SEAL : 0);
    if (::fcntl(fd->get(), F_ADD_SEALS, seals) < 0)
        return std::unexpected(Error::fromErrno("fcntl(F_ADD_SEALS)"));
    auto st = system::fstat(fd->get());
    if (!st)
        return std::unexpected(st.error());

    return std::make_shared<Surface>(ConstructionKey {}, std::move(*fd), geometry, size, st->st_ino, true);
}

std::expected<std::shared_ptr<Surface>, Error> Surface::adopt(OwnedFd fd, const SurfaceGeometry& geometry)
{
    // The descriptor is held by value, so each early return closes it.
    if (!fd.valid() || !isPlausible(geometry))
        return invalid("Surface::adopt");

    // Seals first: once SHRINK and GROW are present the size can never change again (a seal is
    // never taken off), so the fstat below is the size for good. Only memfds can carry SHRINK and GROW (other shmem
    // files are born with F_SEAL_SEAL alone, and other files refuse F_GET_SEALS), so this also
    // tells a memfd from anything else.
    int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0 || (static_cast<unsigned>(seals) & requiredSeals) != requiredSeals)
        return invalid("Surface::adopt");
    auto st = system::fstat(fd.get());
    if (!st || !S_ISREG(st->st_mode) || st->st_size < 0)
        return invalid("Surface::adopt");
    auto size = static_cast<uint64_t>(st->st_size);
    if (size < uint64_t(geometry.bytesPerRow) * geometry.height || size > maxAllocationSize)
        return invalid("Surface::adopt");

    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0)
        return invalid("Surface::adopt");
    // A shared writable mapping needs a descriptor open for both reading and writing, so a
    // write-only one does not count as writable.
    bool writable = (flags & O_ACCMODE) == O_RDWR && !(seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE));

    return std::make_shared<Surface>(ConstructionKey {}, std::move(fd), geometry, size, st->st_ino, writable);
}

bool sealMemfdAgainstNewWriters(int fd)
{
    // Once F_SEAL_SEAL is set, adding seals fails even if they are already there. Asking first
    // lets a repeated call succeed.
    if (isMemfdSealedAgainstNewWriters(fd))
        return true;
    // Both seals go on in one call, so the descriptor is never closed to further seals without the
    // write seal. F_SEAL_FUTURE_WRITE is used because F_SEAL_WRITE would be refused while a
    // writable mapping exists.
    return ::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) == 0;
}

bool isMemfdSealedAgainstNewWriters(int fd)
{
    int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & writeSeals) && (seals & F_SEAL_SEAL);
}

bool Surface::sealAgainstNewWriters()
{
    return sealMemfdAgainstNewWriters(m_fd.get());
}

bool Surface::isSealedAgainstNewWriters() const
{
    return isMemfdSealedAgainstNewWriters(m_fd.get());
}

std::expected<std::span<std::byte>, Error> Surface::map()
{
    // The lock covers both the test and the mmap, so two threads cannot each make a mapping.
    std::lock_guard lock(m_mapping->mutex);
    if (!m_mapping->address) {
        // m_writable keeps its value when the surface is sealed later. Its maker therefore has to
        // call map() before sealAgainstNewWriters(), since a first writable mapping would be
        // refused afterwards.
        int protection = m_writable ? PROT_READ | PROT_WRITE : PROT_READ;
        void* address = ::mmap(nullptr, m_allocationSize, protection, MAP_SHARED, m_fd.get(), 0);
        if (address == MAP_FAILED)
            return std::unexpected(Error::fromErrno("mmap"));
        m_mapping->address = static_cast<std::byte*>(address);
        m_mapping->size = m_allocationSize;
    }
    return std::span<std::byte>(m_mapping->address, m_mapping->size);
}

} // namespace kestrow
