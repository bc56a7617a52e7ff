#pragma once

// A shared surface: one plane of pixels in a sealed memfd that several processes map at once.
//
// The memfd is sized once and sealed with F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, so no
// holder can shrink it under another process's mapping. A surface crosses a connection as its
// descriptor plus its geometry (SurfaceGeometry); the receiver rebuilds it with adopt(), which
// checks the descriptor (a memfd, sealed, large enough for the geometry) before anything maps it.
// Geometry is never read from the shared memory itself.
//
// Surfaces are shared by std::shared_ptr. The mapping is made lazily on the first map(), once per
// Surface object, and unmapped when the last holder releases it. A Surface may be used from any
// thread; map() is thread-safe.

#include "platform/system/Error.hpp"
#include "platform/system/OwnedFd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace kestrow {

struct SurfaceGeometry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pixelFormat = 0;     // a four-character code, or 0 when none was recorded
    uint32_t bytesPerElement = 0;
    uint32_t planeCount = 0;
    uint32_t bytesPerRow = 0;

    bool operator==(const SurfaceGeometry&) const = default;
};

class Surface {
public:
    static constexpr uint32_t pixelFormatBGRA = 0x42475241; // 'BGRA'

    // Allocates a BGRA surface (4 bytes per element, no planes) whose geometry a GPU can import
    // without a copy: bytesPerRow = align(width * 4, 64), memory = bytesPerRow * align(height, 4)
    // rounded up to whole pages.
    static std::expected<std::shared_ptr<Surface>, Error> create(uint32_t width, uint32_t height);

    // Takes a descriptor received from another process together with the geometry that came with
    // it. Fails (EINVAL) unless the descriptor is a memfd carrying all three seals and at least
    // bytesPerRow * height bytes, with bytesPerRow >= width * bytesPerElement and a plausible
    // geometry. The descriptor is closed on failure.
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

    // The whole allocation, mapped shared and read-write. Mapped on first use, then reused.
    std::expected<std::span<std::byte>, Error> map();

private:
    Surface(OwnedFd fd, const SurfaceGeometry& geometry, size_t allocationSize, uint64_t surfaceID);

    struct Mapping;
    OwnedFd m_fd;
    SurfaceGeometry m_geometry;
    size_t m_allocationSize = 0;
    uint64_t m_surfaceID = 0;
    std::unique_ptr<Mapping> m_mapping;
};

} // namespace kestrow
