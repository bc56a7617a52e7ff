// The directory lists live servers in order of appearance and cleans up after dead ones. Entries
// written by hand stand in for servers of other processes: one whose file the test keeps locked
// is live, one nobody locks is dead.

#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameServer.hpp"
#include "platform/framesharing/testing/FrameSharingTest.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>

namespace kestrow::framesharing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Both are in the lower-case form isServerUuid() accepts, so names built from them count as
// entries, sockets and temporary files of servers.
constexpr const char* uuidA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* uuidB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class DirectoryTest : public testing::FrameSharingTest {
protected:
    void SetUp() override
    {
        FrameSharingTest::SetUp();
        // The runtime directory is fresh, so this call is what brings the server directory into
        // being; without it the tests that write files by hand would have nowhere to put them.
        ASSERT_TRUE(Directory::location());
    }

    std::string pathOf(const std::string& name) const { return directoryPath() + "/" + name; }

    void writeFile(const std::string& name, const std::string& content) const
    {
        // The stream is a temporary, so the file is flushed and closed when the statement ends,
        // before a listing can read it.
        std::ofstream(pathOf(name), std::ios::binary) << content;
    }

    // Keeps the file locked the way its server would, for as long as the result lives.
    OwnedFd holdLock(const std::string& name) const
    {
        // A read-only descriptor is enough for an exclusive flock(). The lock belongs to this
        // particular open, so it conflicts with one tried through another open of the same file,
        // even within this process.
        auto fd = system::open(pathOf(name), O_RDONLY);
        EXPECT_TRUE(fd);
        if (!fd)
            return {};
        EXPECT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
        return std::move(*fd);
    }

    std::vector<std::string> names() const
    {
        // The iteration order is unspecified, so tests that expect several names compare them
        // without order.
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(directoryPath()))
            found.push_back(entry.path().filename().string());
        return found;
    }

    static std::vector<std::string> listedServerNames()
    {
        std::vector<std::string> found;
        auto servers = Directory::servers();
        EXPECT_TRUE(servers);
        for (const auto& description : servers.value_or(std::vector<Description> {}))
            found.push_back(stringEntry(description, serverNameKey).value_or("<none>"));
        return found;
    }
};

TEST_F(DirectoryTest, ListsServersInTheOrderTheyAppeared)
{
    // The creation order is deliberately not alphabetical, so sorting by name would fail the test.
    auto b = FrameServer::create("b");
    auto a = FrameServer::create("a");
    auto c = FrameServer::create("c");
    ASSERT_TRUE(a && b && c);
    EXPECT_THAT(listedServerNames(), ElementsAre("b", "a", "c"));

    (*a)->stop();
    // The gap left by a is not filled: d takes one more than the largest sequence present, that of
    // c, and comes last.
    auto d = FrameServer::create("d");
    ASSERT_TRUE(d);
    EXPECT_THAT(listedServerNames(), ElementsAre("b", "c", "d"));
}

TEST_F(DirectoryTest, ADescriptionCarriesTheServersUuidAndNames)
{
    auto server = FrameServer::create("Main Output", { .applicationName = "Painter" });
    ASSERT_TRUE(server);
    auto servers = Directory::servers();
    ASSERT_TRUE(servers);
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_EQ(stringEntry(servers->front(), uuidKey), (*server)->uuid());
    EXPECT_EQ(stringEntry(servers->front(), applicationNameKey), "Painter");
    EXPECT_EQ(stringEntry(servers->front(), serverNameKey), "Main Output");
}

TEST_F(DirectoryTest, AStoppedServerIsWithdrawnAtOnce)
{
    auto server = FrameServer::create("gone");
    ASSERT_TRUE(server);
    (*server)->stop();
    // The FrameServer object is still alive here, so it is stop() and not the destructor that
    // withdraws the entry. The .lock file stays for later publishers.
    EXPECT_THAT(listedServerNames(), IsEmpty());
    EXPECT_THAT(names(), ElementsAre(".lock"));
}

TEST_F(DirectoryTest, AnEntryNobodyHoldsIsNeitherListedNorKept)
{
    // Nobody locks this file, which marks its server as dead; listing removes the entry together
    // with the socket of the same UUID.
    writeFile(std::string("00000000000000000001-") + uuidA, R"({"ServerName":"dead"})");
    writeFile(std::string(uuidA) + ".socket", "");
    EXPECT_THAT(listedServerNames(), IsEmpty());
    EXPECT_THAT(names(), ElementsAre(".lock"));
}

// A reader that lists again and again, keeping the live entries open between listings, lists
// exactly what a fresh listing does while servers come, stop and die.
TEST_F(DirectoryTest, AReaderThatListsAgainAndAgainSeesWhatAFreshListingSees)
{
    auto namesOf = [](const std::expected<std::vector<Description>, Error>& servers) {
        std::vector<std::string> found;
        for (const auto& description : servers.value_or(std::vector<Description> {}))
            found.push_back(stringEntry(description, serverNameKey).value_or("<none>"));
        return found;
    };
    DirectoryReader reader;
    EXPECT_THAT(namesOf(reader.servers()), IsEmpty());
    auto first = FrameServer::create("first");
    auto second = FrameServer::create("second");
    ASSERT_TRUE(first && second);
    EXPECT_THAT(namesOf(reader.servers()), ElementsAre("first", "second"));
    EXPECT_THAT(namesOf(reader.servers()), ElementsAre("first", "second")) << "listed again, unchanged";

    (*first)->stop();
    EXPECT_THAT(namesOf(reader.servers()), ElementsAre("second"));

    // A server that died: its entry stays, and nobody holds it any more.
    const std::string dying = std::string("00000000000000000099-") + uuidA;
    writeFile(dying, R"({"ServerName":"dying"})");
    {
        auto held = holdLock(dying);
        EXPECT_THAT(namesOf(reader.servers()), ElementsAre("second", "dying"));
    }
    EXPECT_THAT(namesOf(reader.servers()), ElementsAre("second"));
    EXPECT_THAT(names(), UnorderedElementsAre(".lock", ::testing::StartsWith("0"), ::testing::EndsWith(".socket")))
        << "the dead entry is removed as a fresh listing removes it";
    EXPECT_EQ(namesOf(reader.servers()), listedServerNames());
}

TEST_F(DirectoryTest, LeftoversOfAnInterruptedPublicationAreRemovedButStrangersKept)
{
    // With .lock free no publication can be under way, so a temporary file and a socket without an
    // entry must be leftovers. A name that fits none of the directory's patterns is not touched.
    writeFile(std::string(".") + uuidA + ".tmp", "{");
    writeFile(std::string(uuidB) + ".socket", "");
    writeFile("notes.txt", "mine");
    EXPECT_THAT(listedServerNames(), IsEmpty());
    EXPECT_THAT(names(), UnorderedElementsAre(".lock", "notes.txt"));
}

TEST_F(DirectoryTest, LeftoversAreKeptWhileAServerIsPublishingItself)
{
    writeFile(".lock", "");
    // While .lock is held, the same two files may belong to a publication that has not reached its
    // rename yet, so listing must leave them and still return without waiting.
    auto publishing = holdLock(".lock");
    writeFile(std::string(".") + uuidA + ".tmp", "{");
    writeFile(std::string(uuidA) + ".socket", "");
    EXPECT_THAT(listedServerNames(), IsEmpty());
    EXPECT_THAT(names(), UnorderedElementsAre(".lock", std::string(".") + uuidA + ".tmp", std::string(uuidA) + ".socket"));
}

// A process stopped while it holds .lock must not hang every later server's owner.
TEST_F(DirectoryTest, AServerGivesUpWhenTheDirectoryStaysLocked)
{
    writeFile(".lock", "");
    auto stuck = holdLock(".lock");
    // This takes the whole of ServerEntry::lockTimeout, two seconds. The lock is taken before the
    // temporary file or socket is made, so the failure leaves nothing but .lock.
    auto server = FrameServer::create("late");
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().code, ETIMEDOUT);
    EXPECT_THAT(names(), ElementsAre(".lock"));
}

TEST_F(DirectoryTest, TheUuidEntryIsTheEntrysOwnWhateverItsContentSays)
{
    auto name = std::string("00000000000000000001-") + uuidA;
    // The content claims uuidB while the file name says uuidA. The name has to win, or one entry
    // could direct clients to another server's socket.
    writeFile(name, std::string(R"({"UUID":")") + uuidB + R"(","ServerName":"liar"})");
    auto held = holdLock(name);
    auto servers = Directory::servers();
    ASSERT_TRUE(servers);
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_EQ(stringEntry(servers->front(), uuidKey), uuidA);
    EXPECT_EQ(stringEntry(servers->front(), applicationNameKey), std::nullopt);
}

struct NonsenseCase : kestrow::testing::NamedCase {
    std::string content;
};

// Combines the directory fixture with parameters, so each content gets a fresh directory.
class ANonsenseEntry : public DirectoryTest, public ::testing::WithParamInterface<NonsenseCase> { };

TEST_P(ANonsenseEntry, IsSkippedWhileTheOthersAreListed)
{
    // The lower sequence puts the bad entry ahead of the good one, so giving up at the first error
    // would lose the good one.
    auto bad = std::string("00000000000000000001-") + uuidA;
    writeFile(bad, GetParam().content);
    // The lock makes the bad entry look live; unlocked, it would be left out as dead whatever it
    // contained.
    auto heldBad = holdLock(bad);
    auto good = std::string("00000000000000000002-") + uuidB;
    writeFile(good, R"({"ServerName":"good"})");
    auto heldGood = holdLock(good);
    EXPECT_THAT(listedServerNames(), ElementsAre("good"));
}

// The array is valid JSON but not an object, and the oversized text is a proper object that is
// merely longer than a description may be.
INSTANTIATE_TEST_SUITE_P(Cases, ANonsenseEntry,
    ::testing::Values(NonsenseCase { "notJson", "\x01\x02garbage" }, NonsenseCase { "array", R"(["ServerName"])" },
        NonsenseCase { "empty", "" },
        NonsenseCase { "oversized", R"({"ServerName":")" + std::string(maxEncodedDescriptionSize, 'x') + R"("})" }),
    kestrow::testing::caseName);

TEST_F(DirectoryTest, AnEntryThatIsASymlinkIsNotFollowed)
{
    writeFile("target", R"({"ServerName":"elsewhere"})");
    // The target is locked and well formed, so following the link would list a live server called
    // "elsewhere"; an empty list shows it was not followed.
    auto held = holdLock("target");
    std::filesystem::create_symlink(pathOf("target"), pathOf(std::string("00000000000000000001-") + uuidA));
    EXPECT_THAT(listedServerNames(), IsEmpty());
}

} // namespace
} // namespace kestrow::framesharing
