/*
 * Checks when an earlier answer about a file may be reused, when it has to be worked out again,
 * and how much work a refusal costs. The cache tests use made-up file identities; the tests on a
 * whole file sign the fixture's executable, open it and hand the descriptor to a ProcessVerifier,
 * then look at the result, its reason or hashesStarted(). Google Test builds a new fixture for
 * each test, so the cache and the hash count start empty there, and a second call within one test
 * meets what the first left behind.
 */
#include "platform/codesign/ProcessVerifier.hpp"
#include "platform/codesign/testing/UnhashedSignature.hpp"
#include "platform/codesign/tests/SignedExecutableFixture.hpp"
#include "platform/system/System.hpp"

#include <fcntl.h>
#include <latch>
#include <thread>
#include <unistd.h>

namespace kestrow::codesign {
namespace {

// A failure is an entry like any other, so in the cache tests has_value() on a find tells whether
// the entry is there, not whether the file verified.
CachedVerification failed() { return { std::unexpected(CodeSignError::make(CodeSignError::Kind::NotSigned, {})), std::nullopt }; }

FileIdentity fileNumber(ino_t inode) { return FileIdentity { 1, inode, 100, {}, {} }; }

TEST(VerificationCacheTest, WhenFullTheLeastRecentlyUsedEntryGoes)
{
    VerificationCache cache(2);
    cache.insert(fileNumber(1), failed());
    cache.insert(fileNumber(2), failed());
    // This find is also a use: it makes file 1 more recent than file 2. Inserting file 3 into the
    // full cache of two therefore drops 2 and keeps 1, though 1 was inserted first.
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
    // One nanosecond is enough to miss, and so is a second in the other timestamp below. Inode and
    // size stay equal, so the times alone tell these identities from the cached one.
    modified.modified.tv_nsec = 1;
    FileIdentity changed = file;
    changed.changed.tv_sec = 1;
    EXPECT_FALSE(cache.find(modified).has_value());
    EXPECT_FALSE(cache.find(changed).has_value());
    EXPECT_TRUE(cache.find(file).has_value());
}

class ProcessVerifierFileTest : public SignedExecutableTest {
protected:
    // Opens the file anew on each call but asks the same verifier, so a second call in a test can
    // find the first one's entry.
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
        // Writes one byte into the same file: inode and size stay as they were, and only the
        // content and the times differ from what the first verification saw.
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
    // The program itself is untouched, so the second verification still succeeds. Only its
    // chainTrusted turns false, which shows that trust in the chain is not answered from the first
    // result.
    std::filesystem::remove(anchorDirectory() / "test-root.pem");
    auto second = verifyThroughCache();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE((*second)->chainTrusted);
}

TEST_F(ProcessVerifierFileTest, APidfdOfAnotherProcessIsRefused)
{
    auto ownPidfd = system::pidfdOpen(::getpid());
    ASSERT_TRUE(ownPidfd.has_value());
    // The pid is the parent's and the pidfd is this process's own. The refusal comes from the two
    // not belonging together, and it is reported as ProcessGone.
    auto result = m_verifier.verify(::getppid(), ownPidfd->get());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CodeSignError::Kind::ProcessGone);
}

// A peer that is not checked yet chooses the program it is judged by, and so its size: a check
// looks at the signature, its chain and the requirement before it reads any code, and reads no
// more code than it is bounded to.
struct CheapPartsFirstCase {
    const char* name;
    bool trustedRoot;
    const char* team;
    uint64_t codeSize;
    size_t hashedCodeLimit;
    const char* reason; // in the verdict's reason
    // How many hashes the verifier has started once the verdict is in; 0 means the refusal came
    // before any code was hashed.
    size_t hashes;
};

class CheapPartsFirstTest : public SignedExecutableTest, public ::testing::WithParamInterface<CheapPartsFirstCase> { };

TEST_P(CheapPartsFirstTest, AProgramIsHashedOnlyWhenEverythingElseHolds)
{
    const auto& param = GetParam();
    // Plain testing is kestrow::codesign::testing here, which is why Google Test's own names are
    // written with a leading ::.
    testing::TestAuthority stranger("Stranger Root");
    auto& authority = param.trustedRoot ? m_trusted : stranger;
    ASSERT_EQ(::truncate(executable().c_str(), static_cast<off_t>(param.codeSize)), 0); // sparse: costs no disk
    auto signedOk = testing::signWithoutHashing(executable(), authority.issueTeamLeaf(param.team), serviceIdentifier, Entitlements());
    ASSERT_TRUE(signedOk.has_value()) << signedOk.error().message();
    // The requirement names the development team in every case, whichever team signed, so a case
    // for another team fails on subject.OU.
    auto requirement = Requirement::parse("anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(developmentTeam) + "\"");
    ASSERT_TRUE(requirement.has_value());

    ProcessVerifier verifier(ProcessVerifier::defaultCacheCapacity, param.hashedCodeLimit);
    auto fd = system::open(executable().string(), O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    auto verdict = verifier.judgeFile(fd->get(), *requirement);
    // No case can be satisfied: the signature holds zeros for hashes, so even a program that
    // passes every earlier check ends as modified.
    EXPECT_FALSE(verdict.satisfied());
    EXPECT_NE(verdict.reason.find(param.reason), std::string::npos) << verdict.reason;
    EXPECT_EQ(verifier.hashesStarted(), param.hashes);
}

// The shift is done in 64 bits because the sizes need them: 8 * gibibyte is 2^33, or 8,589,934,592
// bytes, more than 32 bits hold.
constexpr uint64_t gibibyte = uint64_t(1) << 30;
constexpr uint64_t mebibyte = uint64_t(1) << 20;

// Each case gets one check further than the one before. The first two are also over the size
// bound, yet are refused for root and team, so those are judged before size. The last has 16 MiB
// under a bound of 64 MiB, so its one hash runs and finds the zeros wrong.
INSTANTIATE_TEST_SUITE_P(Programs, CheapPartsFirstTest,
    ::testing::Values(CheapPartsFirstCase { "UntrustedRoot", false, developmentTeam, 8 * gibibyte, ProcessVerifier::maximumHashedCodeSize, "untrusted", 0 },
        CheapPartsFirstCase { "AnotherTeam", true, "OTHERTEAM", 8 * gibibyte, ProcessVerifier::maximumHashedCodeSize, "subject.OU", 0 },
        CheapPartsFirstCase { "MoreCodeThanIsRead", true, developmentTeam, 8 * gibibyte, ProcessVerifier::maximumHashedCodeSize, "too large to check", 0 },
        CheapPartsFirstCase { "WithinTheBound", true, developmentTeam, 16 * mebibyte, 64 * mebibyte, "code modified", 1 }),
    [](const auto& info) { return std::string(info.param.name); });

class SharedHashTest : public SignedExecutableTest {
protected:
    void SetUp() override
    {
        // The base has to set up first, since the executable it provides is resized and signed
        // next.
        SignedExecutableTest::SetUp();
        ASSERT_EQ(::truncate(executable().c_str(), static_cast<off_t>(256 * mebibyte)), 0);
        auto signedOk = testing::signWithoutHashing(executable(), m_trusted.issueTeamLeaf(developmentTeam), serviceIdentifier, Entitlements());
        ASSERT_TRUE(signedOk.has_value()) << signedOk.error().message();
        auto parsed = Requirement::parse("anchor apple generic");
        ASSERT_TRUE(parsed.has_value());
        requirement.emplace(std::move(*parsed));
    }

    RequirementVerdict judge(std::stop_token stop = {})
    {
        auto fd = system::open(executable().string(), O_RDONLY);
        // EXPECT rather than ASSERT, because Google Test's ASSERT macros return without a value
        // and cannot stand in a function that returns one.
        EXPECT_TRUE(fd.has_value());
        return verifier.judgeFile(fd->get(), *requirement, std::move(stop));
    }

    ProcessVerifier verifier;
    std::optional<Requirement> requirement;
};

TEST_F(SharedHashTest, ChecksOfOneFileAtOnceShareOneHash)
{
    constexpr size_t checks = 8;
    std::latch start(checks);
    std::vector<RequirementVerdict> verdicts(checks);
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < checks; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes only its own element of a vector that is not resized meanwhile,
            // so no lock is needed.
            verdicts[i] = judge();
        });
    }
    // Destroying the jthreads joins them, so the verdicts are complete before they are read. The
    // stop that a jthread requests on destruction does not reach the checks, since the lambda
    // takes no token.
    threads.clear();
    for (const auto& verdict : verdicts)
        EXPECT_NE(verdict.reason.find("code modified"), std::string::npos) << verdict.reason;
    EXPECT_EQ(verifier.hashesStarted(), 1u);
}

TEST_F(SharedHashTest, AStoppedCheckGivesUpAndLeavesNoAnswerBehind)
{
    std::stop_source stopped;
    // Stopped before the check begins, so the outcome does not depend on timing.
    stopped.request_stop();
    auto verdict = judge(stopped.get_token());
    EXPECT_FALSE(verdict.satisfied());
    EXPECT_NE(verdict.reason.find("check stopped"), std::string::npos) << verdict.reason;
    // A stop says nothing about the file: the next check hashes it and finds it modified.
    auto next = judge();
    EXPECT_NE(next.reason.find("code modified"), std::string::npos) << next.reason;
    // The stopped check counts as a started hash too. The second one shows that the next check did
    // its own work instead of taking over an answer.
    EXPECT_EQ(verifier.hashesStarted(), 2u);
}

} // namespace
} // namespace kestrow::codesign
