/*
 * Builds memfds and surfaces for tests, reporting failures through gtest; when no descriptor or
 * surface could be made, the caller gets an empty one or a null pointer.
 */
#include "platform/surface/testing/SurfaceTestSupport.hpp"

#include "platform/system/System.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace kestrow::testing {

OwnedFd memfdOfSize(uint64_t size, unsigned seals)
{
    auto fd = system::memfdCreate("test-surface", MFD_ALLOW_SEALING);
    EXPECT_TRUE(fd.has_value());
    if (!fd)
        return OwnedFd();
    EXPECT_EQ(::ftruncate(fd->get(), static_cast<off_t>(size)), 0);
    // Sealing comes after sizing, since a grow seal would block ftruncate; 0 adds no seals.
    if (seals != 0) {
        EXPECT_EQ(::fcntl(fd->get(), F_ADD_SEALS, seals), 0);
    }
    return std::move(*fd);
}

std::shared_ptr<Surface> surfaceWithGeometry(const SurfaceGeometry& geometry)
{
    auto surface = Surface::adopt(memfdOfSize(uint64_t(geometry.bytesPerRow) * geometry.height), geometry);
    EXPECT_TRUE(surface.has_value()) << surface.error().message();
    return surface ? *surface : nullptr;
}

SurfaceGeometry bgraGeometry(uint32_t width, uint32_t height, uint32_t bytesPerRow)
{
    return { .width = width, .height = height, .pixelFormat = Surface::pixelFormatBGRA, .bytesPerElement = 4,
        .planeCount = 0, .bytesPerRow = bytesPerRow };
}

OwnedFd reopen(int fd, int flags)
{
    // Opening through /proc gives a new open file description with its own access mode, which dup
    // would share with the original.
    auto reopened = system::open("/proc/self/fd/" + std::to_string(fd), flags);
    EXPECT_TRUE(reopened.has_value());
    return reopened ? std::move(*reopened) : OwnedFd();
}

} // namespace kestrow::testing
