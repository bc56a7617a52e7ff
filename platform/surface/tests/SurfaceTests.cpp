/*
 * Checks how surfaces are created, mapped and adopted from a descriptor. The first tests compare
 * created surfaces with expected pitch, size, seals and IDs; the next adopt duplicated, reopened
 * or specially sealed memfds and look at the bytes and at whether they may be written. Two
 * parameter suites then feed one refusal test: Descriptors varies what is behind the descriptor,
 * and Geometries varies the geometry over a page that is itself acceptable.
 */
#include "platform/surface/Surface.hpp"

#include "platform/surface/testing/SurfaceTestSupport.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrow {
namespace {

using testing::bgraGeometry;
using testing::FdLeakCheckedTest;
using testing::memfdOfSize;
using testing::reopen;
constexpr unsigned allSeals = testing::allSurfaceSeals;

class SurfaceTest : public FdLeakCheckedTest { };

// A size to create, with the pitch and memory size that must come out of it.
struct CreatedGeometry {
    uint32_t width;
    uint32_t height;
    uint32_t bytesPerRow;
    size_t allocationSize;
};

// GoogleTest finds this through argument-dependent lookup when it prints a parameter; without it
// the struct would be shown as raw bytes.
void PrintTo(const CreatedGeometry& geometry, std::ostream* out)
{
    *out << geometry.width << "x" << geometry.height;
}

class SurfaceCreateGeometryTest : public FdLeakCheckedTest, public ::testing::WithParamInterface<CreatedGeometry> { };

TEST_P(SurfaceCreateGeometryTest, RowsAreAlignedTo64BytesAndMemoryToFourRowsAndWholePages)
{
    auto [width, height, bytesPerRow, allocationSize] = GetParam();
    auto surface = Surface::create(width, height);
    ASSERT_TRUE(surface.has_value()) << surface.error().message();
    EXPECT_EQ((*surface)->geometry(), bgraGeometry(width, height, bytesPerRow));
    EXPECT_EQ((*surface)->allocationSize(), allocationSize);
    auto st = system::fstat((*surface)->fd());
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(static_cast<size_t>(st->st_size), allocationSize);
    // Masking with allSeals requires these three seals but lets a surface carry others as well.
    EXPECT_EQ(::fcntl((*surface)->fd(), F_GET_SEALS) & allSeals, static_cast<int>(allSeals));
    EXPECT_TRUE((*surface)->isWritable());
}

// The pitch is width * 4 rounded up to 64: 16 pixels fill 64 bytes exactly, and 17 need 68 and so
// get 128. The height is rounded up to a multiple of four before the size is rounded to 4096-byte
// pages. For 1920 x 1081 that is 7680 * 1084 = 8325120, then 2033 pages or 8327168 bytes; without
// the row rounding it would be 2027 pages. The last case lands exactly on the allocation cap.
INSTANTIATE_TEST_SUITE_P(Sizes, SurfaceCreateGeometryTest,
    ::testing::Values(CreatedGeometry { 1, 1, 64, 4096 }, CreatedGeometry { 16, 1, 64, 4096 },
        CreatedGeometry { 17, 1, 128, 4096 }, CreatedGeometry { 640, 480, 2560, 1228800 },
        CreatedGeometry { 1920, 1081, 7680, 8327168 }, CreatedGeometry { 8192, 8192, 32768, 268435456 },
        CreatedGeometry { 32768, 32768, 131072, Surface::maxAllocationSize }));

TEST_F(SurfaceTest, CreateRefusesAZeroOrOversizedSide)
{
    // Each side is tried at zero and just past its limit while the other stays valid, so a check
    // that covers only one side fails here.
    for (auto [width, height] : { std::pair<uint32_t, uint32_t> { 0, 1 }, { 1, 0 }, { Surface::maxDimension + 1, 1 },
             { 1, Surface::maxDimension + 1 }, { UINT32_MAX, UINT32_MAX } }) {
        auto surface = Surface::create(width, height);
        ASSERT_FALSE(surface.has_value()) << width << "x" << height;
        EXPECT_EQ(surface.error().code, EINVAL);
    }
}

TEST_F(SurfaceTest, DistinctLiveSurfacesHaveDistinctIDs)
{
    // Holding every surface until the end matters, because the IDs need to differ only among
    // surfaces alive at the same time.
    std::vector<std::shared_ptr<Surface>> surfaces;
    std::set<uint64_t> ids;
    for (int i = 0; i < 16; ++i) {
        auto surface = Surface::create(8, 8);
        ASSERT_TRUE(surface.has_value());
        ids.insert((*surface)->surfaceID());
        surfaces.push_back(*surface);
    }
    EXPECT_EQ(ids.size(), surfaces.size());
}

TEST_F(SurfaceTest, MapReturnsTheSameMemoryEveryTimeAndFromEveryThread)
{
    auto surface = *Surface::create(64, 64);
    // Sized before the threads start, so each thread writes its own element and none moves. The
    // joins below make those writes visible to this thread before it compares them.
    std::vector<std::byte*> addresses(4);
    std::vector<std::thread> threads;
    for (auto& address : addresses)
        threads.emplace_back([&surface, &address] { address = surface->map()->data(); });
    for (auto& thread : threads)
        thread.join();
    auto span = surface->map();
    ASSERT_TRUE(span.has_value());
    EXPECT_EQ(span->size(), surface->allocationSize());
    for (auto* address : addresses)
        EXPECT_EQ(address, span->data());
}

TEST_F(SurfaceTest, AnAdoptedDescriptorIsTheSameSurfaceWithTheSameBytes)
{
    auto original = *Surface::create(32, 8);
    auto bytes = *original->map();
    std::memset(bytes.data(), 0x5a, bytes.size());

    // adopt gets a duplicate, so the original keeps a descriptor of its own to the same memory.
    auto adopted = Surface::adopt(*system::dup(original->fd()), original->geometry());
    ASSERT_TRUE(adopted.has_value()) << adopted.error().message();
    EXPECT_EQ((*adopted)->surfaceID(), original->surfaceID());
    EXPECT_EQ((*adopted)->geometry(), original->geometry());
    EXPECT_EQ((*adopted)->allocationSize(), original->allocationSize());
    auto seen = *(*adopted)->map();
    // The addresses differ because the adopted surface has its own mapping. Equal contents alone
    // could come from a copy, so the write below shows that both mappings reach the same bytes.
    EXPECT_NE(seen.data(), bytes.data());
    EXPECT_EQ(std::memcmp(seen.data(), bytes.data(), bytes.size()), 0);

    seen[100] = std::byte { 0x17 };
    EXPECT_EQ(bytes[100], std::byte { 0x17 });
}

TEST_F(SurfaceTest, AdoptAcceptsAnyPitchAndFormatThatFitTheMemory)
{
    // A peer's own allocation need not follow our pitch: what matters is that rows fit.
    auto surface = Surface::adopt(memfdOfSize(40 * 3, allSeals),
        SurfaceGeometry { .width = 10, .height = 3, .pixelFormat = 0, .bytesPerElement = 4, .planeCount = 0,
            .bytesPerRow = 40 });
    ASSERT_TRUE(surface.has_value()) << surface.error().message();
    EXPECT_EQ((*surface)->pixelFormat(), 0u);
    // This is the memfd's own size, 3 rows of 40 bytes. Neither the 64-byte pitch nor the whole
    // pages that create uses are demanded of an adopted surface.
    EXPECT_EQ((*surface)->allocationSize(), 120u);
}

TEST_F(SurfaceTest, AReadOnlyDescriptorMapsReadOnly)
{
    auto original = *Surface::create(16, 16);
    (*original->map())[0] = std::byte { 9 };
    // The memory is reopened and not duplicated, because a duplicate shares the open file
    // description and with it the original access mode.
    auto readOnly = Surface::adopt(reopen(original->fd(), O_RDONLY), original->geometry());
    ASSERT_TRUE(readOnly.has_value()) << readOnly.error().message();
    EXPECT_FALSE((*readOnly)->isWritable());
    auto bytes = (*readOnly)->map();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    EXPECT_EQ((*bytes)[0], std::byte { 9 });
}

TEST_F(SurfaceTest, AWriteSealedSurfaceIsNotWritable)
{
    // Here the limit comes from a seal on the memory and not from how the descriptor was opened.
    // Mapping must still succeed, for reading.
    auto fd = memfdOfSize(4096, F_SEAL_WRITE | allSeals);
    auto surface = Surface::adopt(std::move(fd), bgraGeometry(16, 16, 64));
    ASSERT_TRUE(surface.has_value()) << surface.error().message();
    EXPECT_FALSE((*surface)->isWritable());
    EXPECT_TRUE((*surface)->map().has_value());
}

// makeFd is a callable so that the descriptor is opened while its test runs, not when the
// parameter list is built.
struct RefusedCase : kestrow::testing::NamedCase {
    std::function<OwnedFd()> makeFd;
    SurfaceGeometry geometry;
};

class SurfaceAdoptRefusalTest : public FdLeakCheckedTest, public ::testing::WithParamInterface<RefusedCase> { };

TEST_P(SurfaceAdoptRefusalTest, IsRefusedAndTheDescriptorClosed)
{
    auto surface = Surface::adopt(GetParam().makeFd(), GetParam().geometry);
    ASSERT_FALSE(surface.has_value());
    EXPECT_EQ(surface.error().code, EINVAL);
}

// One fully sealed page, which adopt accepts with a fitting geometry, so a refusal in the
// Geometries suite is due to the geometry.
OwnedFd sealedPage()
{
    return memfdOfSize(4096, allSeals);
}

// 16 rows of 64 bytes need 1024 bytes, so the one-page cases are large enough and must be refused
// for their seals or their kind. A memfd that can shrink matters because access to a mapping
// beyond the new end raises SIGBUS. MemfdOneByteShort asks for 64 * 64 = 4096 bytes of a 4095-byte
// memfd.
INSTANTIATE_TEST_SUITE_P(Descriptors, SurfaceAdoptRefusalTest,
    ::testing::Values(RefusedCase { "NoDescriptor", [] { return OwnedFd(); }, bgraGeometry(16, 16, 64) },
        RefusedCase { "UnsealedMemfd", [] { return memfdOfSize(4096, 0); }, bgraGeometry(16, 16, 64) },
        RefusedCase { "MemfdThatCanShrink", [] { return memfdOfSize(4096, F_SEAL_GROW | F_SEAL_SEAL); },
            bgraGeometry(16, 16, 64) },
        RefusedCase { "MemfdOneByteShort", [] { return memfdOfSize(4095, allSeals); }, bgraGeometry(16, 64, 64) },
        RefusedCase { "MemfdLargerThanTheCap", [] { return memfdOfSize(Surface::maxAllocationSize + 4096, allSeals); },
            bgraGeometry(16, 16, 64) },
        RefusedCase { "RegularFile",
            [] {
                testing::TemporaryDirectory directory;
                auto fd = system::open((directory.path() / "surface").string(), O_RDWR | O_CREAT, 0600);
                // Given a full page, so that the file's size is not the reason for the refusal.
                EXPECT_EQ(::ftruncate(fd->get(), 4096), 0);
                // The descriptor sits inside the result of open, so returning it needs an explicit
                // move. It stays usable after directory is destroyed, since an open descriptor
                // does not depend on the file's name.
                return std::move(*fd);
            },
            bgraGeometry(16, 16, 64) },
        RefusedCase { "Pipe",
            [] {
                int fds[2];
                // Only the read end goes to adopt. No OwnedFd holds the write end, so it is closed
                // by hand.
                EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
                ::close(fds[1]);
                return OwnedFd(fds[0]);
            },
            bgraGeometry(16, 16, 64) }),
    kestrow::testing::caseName);

// Several cases would pass a plain size check and need a rule of their own. 16 pixels of 0 bytes
// fit any row, one element of 4096 bytes fills the page exactly, and the geometry with 5 planes
// needs only 1024 bytes. A pitch of 63 is one byte short of 16 * 4. The last case is 2^20 * 2^13 =
// 2^33 bytes, which also becomes 0 in 32 bits.
INSTANTIATE_TEST_SUITE_P(Geometries, SurfaceAdoptRefusalTest,
    ::testing::Values(RefusedCase { "RowsNarrowerThanTheirPixels", sealedPage, bgraGeometry(16, 16, 63) },
        RefusedCase { "ZeroWidth", sealedPage, bgraGeometry(0, 16, 64) },
        RefusedCase { "ZeroHeight", sealedPage, bgraGeometry(16, 0, 64) },
        RefusedCase { "ZeroBytesPerRow", sealedPage, bgraGeometry(16, 16, 0) },
        RefusedCase { "ZeroBytesPerElement", sealedPage,
            SurfaceGeometry { .width = 16, .height = 16, .bytesPerElement = 0, .bytesPerRow = 64 } },
        RefusedCase { "AbsurdBytesPerElement", sealedPage,
            SurfaceGeometry { .width = 1, .height = 1, .bytesPerElement = 4096, .bytesPerRow = 4096 } },
        RefusedCase { "TooManyPlanes", sealedPage,
            SurfaceGeometry { .width = 16, .height = 16, .bytesPerElement = 4, .planeCount = 5, .bytesPerRow = 64 } },
        RefusedCase { "WidthAboveTheLimit", sealedPage, bgraGeometry(Surface::maxDimension + 1, 1, UINT32_MAX) },
        RefusedCase { "HeightAboveTheLimit", sealedPage, bgraGeometry(1, Surface::maxDimension + 1, 64) },
        // 2^18 * 2^14 is 2^32, which a 32-bit product would see as 0.
        RefusedCase { "RowsTimesHeightWrappingIn32Bits", sealedPage, bgraGeometry(16384, 16384, 1u << 18) },
        RefusedCase { "RowsTimesHeightAboveTheCap", sealedPage, bgraGeometry(16, 8192, 1u << 20) }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow
