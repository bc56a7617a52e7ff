#include "platform/codesign/ProcessVerifier.hpp"
#include "platform/codesign/tests/SignedExecutableFixture.hpp"
#include "platform/system/System.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace kestrow::codesign {
namespace {

CachedVerification failed() { return { std::unexpected(CodeSignError::make(CodeSignError::Kind::NotSigned, {})), std::nullopt }; }

FileIdentity fileNumber(ino_t inode) { return FileIdentity { 1, inode, 100, {}, {} }; }

TEST(VerificationCacheTest, WhenFullTheLeastRecentlyUsedEntryGoes)
{
    VerificationCache cache(2);
    cache.insert(fileNumber(1), failed());
    cache.insert(fileNumber(2), failed());
    EXPECT_TRUE(cache.find(fileNumber(1)).has_value());
    cache.insert(fileNumber(3), failed());
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.find(fileNumber(1)).has_value());
    EXPECT_FALSE(cache.find(fileNumber(2)).has_value());
    EXPECT_TRUE(cache.find(fileNumber(3)).has_value());
}

TEST(VerificationCacheTest, AnyChangeOfTimesMissesTheEntry)
{
    VerificationCache cache(4);
    FileIdentity file = fileNumber(1);
    cache.insert(file, failed());
    FileIdentity modified = file;
    modified.modified.tv_nsec = 1;
    FileIdentity changed = file;
    changed.changed.tv_sec = 1;
    EXPECT_FALSE(cache.find(modified).has_value());
    EXPECT_FALSE(cache.find(changed).has_value());
    EXPECT_TRUE(cache.find(file).has_value());
}

class ProcessVerifierFileTest : public SignedExecutableTest {
protected:
    VerificationResult verifyThroughCache()
    {
        auto fd = system::open(executable().string(), O_RDONLY);
        EXPECT_TRUE(fd.has_value());
        return m_verifier.verifyFile(fd->get());
    }

    ProcessVerifier m_verifier;
};

TEST_F(ProcessVerifierFileTest, AFileChangedInPlaceAfterACachedVerificationFails)
{
    sign(m_trusted.issueTeamLeaf(developmentTeam), serviceIdentifier, Entitlements());
    ASSERT_TRUE(verifyThroughCache().has_value());
    {
        auto fd = system::open(executable().string(), O_WRONLY);
        ASSERT_TRUE(fd.has_value());
        std::byte changed { 0x42 };
        ASSERT_EQ(::pwrite(fd->get(), &changed, 1, 300), 1);
    }
    auto result = verifyThroughCache();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CodeSignError::Kind::CodeModified);
}

TEST_F(ProcessVerifierFileTest, RemovingAnAnchorTakesEffectForCachedPrograms)
{
    sign(m_trusted.issueTeamLeaf(developmentTeam), serviceIdentifier, Entitlements());
    auto first = verifyThroughCache();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE((*first)->chainTrusted);
    std::filesystem::remove(anchorDirectory() / "test-root.pem");
    auto second = verifyThroughCache();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE((*second)->chainTrusted);
}

TEST_F(ProcessVerifierFileTest, APidfdOfAnotherProcessIsRefused)
{
    auto ownPidfd = system::pidfdOpen(::getpid());
    ASSERT_TRUE(ownPidfd.has_value());
    auto result = m_verifier.verify(::getppid(), ownPidfd->get());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CodeSignError::Kind::ProcessGone);
}

} // namespace
} // namespace kestrow::codesign
