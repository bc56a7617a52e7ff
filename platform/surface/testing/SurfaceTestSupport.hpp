#pragma once

// Helpers for tests that need surfaces a peer might send: memfds with chosen size and seals, and
// surfaces adopted with any geometry (another pitch, another pixel format, planes). Never linked
// into a shipped program.

#include "platform/surface/Surface.hpp"

#include <fcntl.h>

namespace kestrow::testing {

inline constexpr unsigned allSurfaceSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// A memfd of the given size carrying the given seals; fails the current test when it cannot.
OwnedFd memfdOfSize(uint64_t size, unsigned seals = allSurfaceSeals);

// A surface adopted from a fully sealed memfd just large enough for geometry; null (and the
// current test failed) when adopt refuses the geometry.
std::shared_ptr<Surface> surfaceWithGeometry(const SurfaceGeometry& geometry);

// A geometry with 'BGRA', 4 bytes per element and no planes.
SurfaceGeometry bgraGeometry(uint32_t width, uint32_t height, uint32_t bytesPerRow);

// Opens the memory behind fd anew through /proc with other access flags, the way a peer that was
// given only read (or only write) access would hold it.
OwnedFd reopen(int fd, int flags);

} // namespace kestrow::testing
