#pragma once

#include "platform/system/Export.hpp"

// A shared surface: one plane of pixels in a sealed memfd that several processes map at once.
//
// The memfd is sized once and sealed with F_SEAL_SHRINK | F_SEAL_GROW, so no holder can shrink
// it under another process's mapping; normally F_SEAL_SEAL too, so nothing more can be sealed. A
// surface made to be sealed later (Sealing::later) lacks F_SEAL_SEAL until its maker adds
// F_SEAL_FUTURE_WRITE with it (sealAgainstNewWriters): from then on no process can map it writable
// or write to it, however it reopens it, while the writable mappings made before stay. A surface crosses a connection as its
// descriptor plus its geometry (SurfaceGeometry); the receiver rebuilds it with adopt(), which
// checks the descriptor (a memfd, sealed, large enough for the geometry) before anything maps it.
// Geometry is never read from the shared memory itself.
//
// Limits: each side is 1 to maxDimension (32768) pixels, and bytesPerRow * height, like the
// memory behind any surface, is at most maxAllocationSize (4 GiB). All size arithmetic is done in
// 64 bits, so no product of two 32-bit fields can wrap. The protocol's own, tighter size rule
// (8192 per side) belongs to its callers.
//
// Surfaces are shared by std::shared_ptr. The mapping is made lazily on the first map(), once per
// Surface object, and unmapped when the last holder releases it. A Surface may be used from any
// thread; map() is thread-safe. adopt() never maps.
//
// Seals do not stop a holder from punching holes; those pages then read as zero, which costs a
// frame its content but never faults a mapping.

#include "platform/system/Error.hpp"
#include "platform/system/OwnedFd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace kestrow {

struct KESTROW_EXPORT SurfaceGeometry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pixelFormat = 0;     // a four-character code, or 0 when none was recorded
    uint32_t bytesPerElement = 0;
    uint32_t planeCount = 0;
    uint32_t bytesPerRow = 0;

    bool operator==(const SurfaceGeometry&) const = default;
};

class KESTROW_EXPORT Surface {
public:
    static constexpr uint32_t pixelFormatBGRA = 0x42475241; // 'BGRA'

    static constexpr uint32_t maxDimension = 32768;
    static constexpr uint64_t maxAllocationSize = uint64_t(4) << 30;
    // Widest element and most planes a received geometry may claim. Planes are recorded as the
    // sender gave them but not described further: the memory check covers the one plane that
    // width, height and bytesPerRow describe, and devices refuse planar surfaces.
    static constexpr uint32_t maxBytesPerElement = 16;
    static constexpr uint32_t maxPlaneCount = 4;

    // Allocates a BGRA surface (4 bytes per element, no planes) whose geometry a GPU can import
    // without a copy: bytesPerRow = align(width * 4, 64), memory = bytesPerRow * align(height, 4)
    // rounded up to whole pages. Fails (EINVAL) for a side of 0 or above maxDimension.
    enum class Sealing { now, later };
    static std::expected<std::shared_ptr<Surface>, Error> create(uint32_t width, uint32_t height, Sealing sealing = Sealing::now);

    // Takes a descriptor received from another process together with the geometry that came with
    // it. Fails (EINVAL) unless the descriptor is a memfd sealed against shrinking and growing, with at least
    // bytesPerRow * height bytes (and no more than maxAllocationSize), with bytesPerRow >= width *
    // bytesPerElement and a geometry within the limits above. The descriptor is closed on failure.
    static std::expected<std::shared_ptr<Surface>, Error> adopt(OwnedFd fd, const SurfaceGeometry& geometry);

    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    uint32_t width() const { return m_geometry.width; }
    uint32_t height() const { return m_geometry.height; }
    uint32_t pixelFormat() const { return m_geometry.pixelFormat; }
    uint32_t bytesPerElement() const { return m_geometry.bytesPerElement; }
    uint32_t planeCount() const { return m_geometry.planeCount; }
    uint32_t bytesPerRow() const { return m_geometry.bytesPerRow; }
    const SurfaceGeometry& geometry() const { return m_geometry; }

    // Bytes of memory behind the surface (at least bytesPerRow * height).
    size_t allocationSize() const { return m_allocationSize; }

    // The same for every holder of the same memory, in any process, and different between
    // distinct live surfaces (the memfd's inode number).
    uint64_t surfaceID() const { return m_surfaceID; }

    // The memfd; stays owned by the surface. Used to send the surface to another process.
    int fd() const { return m_fd.get(); }

    // Seals the memfd against writes by anyone who has not mapped it writable yet
    // (F_SEAL_FUTURE_WRITE), and against further seals; needs a writable descriptor. True when
    // it is sealed so, whether by this call or before.
    bool sealAgainstNewWriters();
    // Whether it carries F_SEAL_FUTURE_WRITE (or F_SEAL_WRITE) and F_SEAL_SEAL.
    bool isSealedAgainstNewWriters() const;

    // Whether map() gives writable memory. False when the descriptor was opened read-only or the
    // sender sealed it against writes; such a surface can only be read.
    bool isWritable() const { return m_writable; }

    // The whole allocation, mapped shared (read-write when isWritable(), read-only otherwise).
    // Mapped on first use, then reused: every call on one Surface returns the same span. A failed
    // attempt is retried by the next call.
    std::expected<std::span<std::byte>, Error> map();

private:
    // Only create() and adopt() can name this, so every Surface comes from one of them while
    // std::make_shared can still reach the constructor.
    struct ConstructionKey { };

public:
    Surface(ConstructionKey, OwnedFd fd, const SurfaceGeometry& geometry, size_t allocationSize, uint64_t surfaceID,
        bool writable);

private:
    struct Mapping;
    OwnedFd m_fd;
    SurfaceGeometry m_geometry;
    size_t m_allocationSize = 0;
    uint64_t m_surfaceID = 0;
    bool m_writable = true;
    std::unique_ptr<Mapping> m_mapping;
};

// What Surface::sealAgainstNewWriters() and isSealedAgainstNewWriters() do, for any memfd made
// with MFD_ALLOW_SEALING: a ring of frames seals its control block, which is no surface, the same way.
bool sealMemfdAgainstNewWriters(int fd);
bool isMemfdSealedAgainstNewWriters(int fd);

} // namespace kestrow
