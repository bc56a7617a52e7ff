/*
 * Unpacks real tar.gz files into a staging folder and checks what lands on disk. Good bundles must
 * keep their links and lose dangerous mode bits; hostile, oversized or unreadable archives must be
 * refused. The hostile cases reuse the fixture of the plain tests and add their entries to a good
 * bundle.
 */
#include "platform/system/testing/NamedCase.hpp"
#include "platform/update/ArchiveExtractor.hpp"

#include "platform/system/System.hpp"
#include "platform/system/testing/TestSupport.hpp"
#include "platform/update/testing/UpdateFixtures.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kestrow::update {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;

class ArchiveExtractorTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    std::expected<fs::path, std::string> extract(const std::vector<ArchiveEntry>& entries, ExtractionLimits limits = {})
    {
        // The archive lies beside the outer folder, not in it, so that outer holds nothing but
        // staging and a stray file there can be counted.
        testing::writeTarGz(directory.path() / "update.tar.gz", entries);
        fs::create_directories(staging());
        auto fd = system::open((directory.path() / "update.tar.gz").string(), O_RDONLY);
        return extractBundleArchive(fd->get(), staging(), "Kestrow.app", limits);
    }
    // The extra level gives an escaping entry a place to land inside the temporary directory,
    // where the tests can see it.
    fs::path staging() const { return directory.path() / "outer" / "staging"; }

    kestrow::testing::TemporaryDirectory directory;
};

TEST_F(ArchiveExtractorTest, ABundleArchiveUnpacksWithItsLinksAndWithoutUnsafeModes)
{
    auto bundle = extract(testing::bundleEntries(42));
    ASSERT_TRUE(bundle) << bundle.error();
    // The result is compared with the canonical path, so the test also holds when the temporary
    // directory is reached through a symlink.
    EXPECT_EQ(*bundle, fs::canonical(staging()) / "Kestrow.app");
    EXPECT_EQ(fs::read_symlink(*bundle / "Contents/Resources/current"), "build.txt");
    struct stat st {};
    ASSERT_EQ(::stat((*bundle / "Contents/MacOS/Kestrow").c_str(), &st), 0);
    // The mask 07777 removes the file type and keeps the permission and special bits, so a
    // remaining set-user-ID bit would show.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-user-ID is dropped, execution kept";
    ASSERT_EQ(::stat((*bundle / "Contents/Resources/build.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "writable by group and others is dropped";
}

struct HostileCase : kestrow::testing::NamedCase {
    std::vector<ArchiveEntry> extra;
};

class HostileArchiveTest : public ArchiveExtractorTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchiveTest, IsRefusedAndWritesNothingOutsideTheStagingFolder)
{
    auto entries = testing::bundleEntries(42);
    // The extra entries follow a complete good bundle, so the refusal is due to them and comes
    // although valid entries came first.
    entries.insert(entries.end(), GetParam().extra.begin(), GetParam().extra.end());
    auto bundle = extract(entries);
    EXPECT_FALSE(bundle);
    EXPECT_FALSE(fs::exists(directory.path() / "outer" / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/kestrow-escaped"));
    // The empty braces become the end iterator, so this counts the entries of outer.
    auto outside = std::distance(fs::directory_iterator(directory.path() / "outer"), {});
    EXPECT_EQ(outside, 1) << "only the staging folder lies beside it";
}

// The last case needs both entries: out points two levels up from Kestrow.app, past staging, so
// writing Kestrow.app/out/escaped through it would create outer/escaped, which the test looks for.
INSTANTIATE_TEST_SUITE_P(Archives, HostileArchiveTest,
    ::testing::Values(HostileCase { "AbsoluteName", { ArchiveEntry::file("/tmp/kestrow-escaped", "x") } },
        HostileCase { "DotDot", { ArchiveEntry::file("Kestrow.app/../escaped", "x") } },
        HostileCase { "DotDotDeeper", { ArchiveEntry::file("Kestrow.app/Contents/../../escaped", "x") } },
        HostileCase { "SecondTopLevelFolder", { ArchiveEntry::file("Other.app/x", "x") } },
        HostileCase { "HardLink", { ArchiveEntry::hardlink("Kestrow.app/passwd", "/etc/passwd") } },
        HostileCase { "Fifo", { ArchiveEntry::fifo("Kestrow.app/fifo") } },
        HostileCase { "AbsoluteSymlink", { ArchiveEntry::symlink("Kestrow.app/etc", "/etc") } },
        HostileCase { "EscapingSymlink", { ArchiveEntry::symlink("Kestrow.app/Contents/up", "../../escaped") } },
        HostileCase { "WriteThroughEscapingSymlink",
            { ArchiveEntry::symlink("Kestrow.app/out", "../.."), ArchiveEntry::file("Kestrow.app/out/escaped", "x") } }),
    kestrow::testing::caseName);

TEST_F(ArchiveExtractorTest, ContentOrEntriesBeyondTheLimitsAreRefused)
{
    auto entries = testing::bundleEntries(42);
    entries.push_back(ArchiveEntry::file("Kestrow.app/big", std::string(4096, 'x')));
    // Each call breaks one limit only. The 4096 bytes of big exceed 2048 while the 9 entries stay
    // below 100; in the second call the bytes fit into 1 MiB and the 9 entries exceed 3.
    EXPECT_FALSE(extract(entries, ExtractionLimits { .maxBytes = 2048, .maxEntries = 100 }));
    // Removes whatever the first attempt left, so the second starts from an empty folder and can
    // fail only by its own limit.
    fs::remove_all(staging());
    EXPECT_FALSE(extract(entries, ExtractionLimits { .maxBytes = 1 << 20, .maxEntries = 3 }));
}

TEST_F(ArchiveExtractorTest, SomethingThatIsNotATarArchiveIsRefused)
{
    fs::create_directories(staging());
    auto fd = system::open((directory.path() / "junk").string(), O_RDWR | O_CREAT, 0600);
    // The length of 21 counts the text without its terminating NUL.
    ASSERT_TRUE(system::writeAll(fd->get(), std::as_bytes(std::span("not an archive at all", 21))));
    EXPECT_FALSE(extractBundleArchive(fd->get(), staging(), "Kestrow.app"));
}

} // namespace
} // namespace kestrow::update
