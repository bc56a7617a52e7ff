// Finding and following sources: the selector's matching rules, a watcher that reports servers as
// they come and go (stopped, dead, or with the folder itself gone) from the directory's own
// changes, and frames numbered on across a server's rings.

#include "platform/framesharing/DirectoryLayout.hpp"
#include "platform/framesharing/FrameSequence.hpp"
#include "platform/framesharing/FrameServer.hpp"
#include "platform/framesharing/SourceWatcher.hpp"
#include "platform/framesharing/testing/FrameSharingTest.hpp"
#include "platform/surface/TestPattern.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace kestrow::framesharing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct SelectorCase : kestrow::testing::NamedCase {
    SourceSelector selector;
    Description description;
    bool matches;
};

class ASelector : public ::testing::TestWithParam<SelectorCase> { };

TEST_P(ASelector, MatchesWhenEveryCriterionSetAgrees)
{
    EXPECT_EQ(GetParam().selector.matches(GetParam().description), GetParam().matches);
}

const Description painter { { "UUID", "0f8fad5b-d9cb-469f-a165-70867728950e" }, { "ApplicationName", "Painter" },
    { "ServerName", "Main" } };
const Description unnamed { { "UUID", "0f8fad5b-d9cb-469f-a165-70867728950e" }, { "ServerName", int64_t(7) } };

INSTANTIATE_TEST_SUITE_P(Rules, ASelector, ::testing::Values(
    SelectorCase { "NothingSetMatchesAny", {}, painter, true },
    SelectorCase { "NothingSetMatchesOneWithoutNames", {}, unnamed, true },
    SelectorCase { "ServerName", { .serverName = "Main" }, painter, true },
    SelectorCase { "ServerNameIsExact", { .serverName = "main" }, painter, false },
    SelectorCase { "ServerNameIsWhole", { .serverName = "Mai" }, painter, false },
    SelectorCase { "EmptyServerNameIsAName", { .serverName = "" }, painter, false },
    SelectorCase { "ApplicationName", { .applicationName = "Painter" }, painter, true },
    SelectorCase { "Uuid", { .uuid = "0f8fad5b-d9cb-469f-a165-70867728950e" }, painter, true },
    SelectorCase { "OtherUuid", { .uuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7" }, painter, false },
    SelectorCase { "AllAgree", { "Main", "Painter", "0f8fad5b-d9cb-469f-a165-70867728950e" }, painter, true },
    SelectorCase { "OneOfThreeDisagrees", { "Main", "Sketcher", "0f8fad5b-d9cb-469f-a165-70867728950e" }, painter, false },
    SelectorCase { "MissingEntryMatchesNoName", { .applicationName = "" }, unnamed, false },
    SelectorCase { "EntryOfAnotherTypeMatchesNoName", { .serverName = "7" }, unnamed, false }),
    kestrow::testing::caseName);

TEST(ASelectorsChoice, IsTheFirstMatchInTheOrderGiven)
{
    Description first { { "UUID", "1" }, { "ServerName", "Main" } };
    Description second { { "UUID", "2" }, { "ServerName", "Main" } };
    Description other { { "UUID", "3" }, { "ServerName", "Other" } };
    EXPECT_EQ(SourceSelector { .serverName = "Main" }.first({ other, first, second }), first);
    EXPECT_EQ(SourceSelector { .serverName = "None" }.first({ other, first, second }), std::nullopt);
}

// What a watcher reported, in order, for the test to wait on.
template<typename Report>
class Reports {
public:
    void add(Report report)
    {
        std::lock_guard lock(m_mutex);
        m_reports.push_back(std::move(report));
        m_changed.notify_all();
    }

    // Waits (generously) until there are at least count reports; all of them.
    std::vector<Report> waitFor(size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_reports.size() >= count; });
        return m_reports;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Report> m_reports;
};

std::vector<std::string> serverNames(const std::vector<Description>& servers)
{
    std::vector<std::string> names;
    for (const auto& description : servers)
        names.push_back(stringEntry(description, serverNameKey).value_or("<none>"));
    return names;
}

class SourceWatcherTest : public testing::FrameSharingTest {
protected:
    void TearDown() override
    {
        m_watcher.reset();
        testing::FrameSharingTest::TearDown();
    }

    // A watcher of the list that reports the servers' names.
    Reports<std::vector<std::string>>& watchList()
    {
        auto watcher = SourceWatcher::create([reports = m_names](const std::vector<Description>& servers) {
            reports->add(serverNames(servers));
        });
        EXPECT_TRUE(watcher);
        m_watcher = watcher.value_or(nullptr);
        return *m_names;
    }

    // An entry that a server of another process would have made, held as that server holds it
    // (open for writing, locked); closing the result is that server's death.
    OwnedFd publishByHand(uint64_t sequence, const std::string& uuid, const std::string& name) const
    {
        auto temporary = directoryPath() + "/" + layout::temporaryName(uuid);
        auto fd = system::open(temporary, O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_TRUE(fd);
        if (!fd)
            return {};
        EXPECT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
        std::string text = R"({"ServerName":")" + name + R"("})";
        EXPECT_TRUE(system::writeAll(fd->get(), std::as_bytes(std::span(text))));
        std::filesystem::rename(temporary, directoryPath() + "/" + layout::entryName(sequence, uuid));
        return std::move(*fd);
    }

    std::shared_ptr<Reports<std::vector<std::string>>> m_names = std::make_shared<Reports<std::vector<std::string>>>();
    std::shared_ptr<SourceWatcher> m_watcher;
};

TEST_F(SourceWatcherTest, AServerThatComesAndStopsIsReportedEachTime)
{
    auto& reports = watchList();
    EXPECT_THAT(reports.waitFor(1), ElementsAre(IsEmpty())) << "the first report tells what there was";

    auto server = FrameServer::create("Arriving");
    ASSERT_TRUE(server);
    EXPECT_THAT(reports.waitFor(2).back(), ElementsAre("Arriving"));
    EXPECT_THAT(m_watcher->servers().size(), 1u);

    (*server)->stop();
    auto all = reports.waitFor(3);
    EXPECT_THAT(all.back(), IsEmpty());
    EXPECT_EQ(all.size(), 3u) << "a report that tells nothing new";
}

// A dead server's entry stays where it was; only the close of its descriptor tells.
TEST_F(SourceWatcherTest, AServerThatDiesIsReportedGone)
{
    auto& reports = watchList();
    reports.waitFor(1);
    auto held = publishByHand(1, "0f8fad5b-d9cb-469f-a165-70867728950e", "Mortal");
    EXPECT_THAT(reports.waitFor(2).back(), ElementsAre("Mortal"));
    held.reset();
    EXPECT_THAT(reports.waitFor(3).back(), IsEmpty());
}

TEST_F(SourceWatcherTest, AFolderRemovedAndMadeAgainIsWatchedAgain)
{
    auto& reports = watchList();
    reports.waitFor(1);
    std::filesystem::remove_all(directoryPath());
    auto server = FrameServer::create("Later");
    ASSERT_TRUE(server);
    EXPECT_THAT(reports.waitFor(2).back(), ElementsAre("Later"));
}

TEST_F(SourceWatcherTest, AChoiceIsReportedOnlyWhenTheChosenServerChanges)
{
    auto reports = std::make_shared<Reports<std::optional<std::string>>>();
    auto watcher = SourceWatcher::create(SourceSelector { .serverName = "Wanted" }, [reports](const std::optional<Description>& chosen) {
        reports->add(chosen ? stringEntry(*chosen, uuidKey) : std::nullopt);
    });
    ASSERT_TRUE(watcher);
    m_watcher = *watcher;
    EXPECT_THAT(reports->waitFor(1), ElementsAre(std::nullopt));

    auto other = FrameServer::create("Other");
    auto first = FrameServer::create("Wanted");
    ASSERT_TRUE(other && first);
    EXPECT_EQ(reports->waitFor(2).back(), (*first)->uuid());
    // A second match is no change of choice; the first one's departure is.
    auto second = FrameServer::create("Wanted");
    ASSERT_TRUE(second);
    (*first)->stop();
    auto all = reports->waitFor(3);
    EXPECT_EQ(all.back(), (*second)->uuid());
    (*second)->stop();
    all = reports->waitFor(4);
    EXPECT_EQ(all.back(), std::nullopt);
    EXPECT_EQ(all.size(), 4u);
}

TEST_F(SourceWatcherTest, AHandlerMayStopAndDropItsOwnWatcher)
{
    auto reported = std::make_shared<Reports<int>>();
    auto holder = std::make_shared<std::shared_ptr<SourceWatcher>>();
    // The first report may come before create() has returned: it waits until the holder is set.
    std::promise<void> held;
    auto heldFuture = held.get_future().share();
    auto watcher = SourceWatcher::create([holder, reported, heldFuture](const std::vector<Description>&) {
        heldFuture.wait();
        (*holder)->stop();
        holder->reset();
        reported->add(1);
    });
    ASSERT_TRUE(watcher);
    *holder = *watcher;
    held.set_value();
    std::weak_ptr<SourceWatcher> weak = *watcher;
    watcher->reset();
    EXPECT_EQ(reported->waitFor(1).size(), 1u);
    EXPECT_TRUE(testing::eventually([&] { return weak.expired(); }));
}

class FrameSequenceTest : public testing::FrameSharingTest {
protected:
    // Publishes frames of the pattern, numbered by the ring, zero copy.
    uint64_t publish(FrameServer& server)
    {
        auto frame = server.beginFrame();
        EXPECT_TRUE(frame);
        if (!frame)
            return 0;
        EXPECT_TRUE(TestPattern::draw(*frame->surface(), ++m_drawn));
        return server.publish(std::move(*frame));
    }

    uint64_t m_drawn = 0;
};

TEST_F(FrameSequenceTest, NumbersGrowAcrossRingsAndGapsAreCountedAsDropped)
{
    auto server = FrameServer::create("Sequenced");
    ASSERT_TRUE(server);
    ASSERT_TRUE((*server)->makeRing(32, 16));
    auto client = FrameClient::create((*server)->description());
    ASSERT_TRUE(client);
    FrameSequence sequence;
    EXPECT_FALSE(sequence.takeNewest(**client)) << "nothing published yet";

    publish(**server);
    publish(**server);
    ASSERT_TRUE(testing::eventually([&] { return (*client)->newestFrameNumber() == 2; }));
    auto frame = sequence.takeNewest(**client);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequence, 2u) << "the first ring's numbers are its frames' own";
    EXPECT_EQ(frame->dropped, 0u) << "frames before the first taken were never missed";
    EXPECT_TRUE(TestPattern::matches(*frame->held->surface(), 2));
    frame.reset();
    EXPECT_FALSE(sequence.takeNewest(**client)) << "a frame already taken";

    for (int i = 0; i < 3; ++i)
        publish(**server);
    ASSERT_TRUE(testing::eventually([&] { return (*client)->newestFrameNumber() == 5; }));
    frame = sequence.takeNewest(**client);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequence, 5u);
    EXPECT_EQ(frame->dropped, 2u);
    EXPECT_FALSE(frame->newRing);
    frame.reset();

    // A resize: the new ring numbers from 1 again, the sequence goes on.
    ASSERT_TRUE((*server)->makeRing(48, 16));
    publish(**server);
    publish(**server);
    frame.reset();
    ASSERT_TRUE(testing::eventually([&] {
        frame = sequence.takeNewest(**client);
        return frame.has_value();
    }));
    if (frame->held->number() == 1) {
        // Taken between the two frames: the second follows.
        EXPECT_EQ(frame->sequence, 6u);
        frame.reset();
        ASSERT_TRUE(testing::eventually([&] {
            frame = sequence.takeNewest(**client);
            return frame.has_value();
        }));
        EXPECT_FALSE(frame->newRing);
    } else {
        EXPECT_TRUE(frame->newRing);
        EXPECT_EQ(frame->dropped, 1u);
    }
    EXPECT_EQ(frame->sequence, 7u);
    EXPECT_EQ(frame->held->surface()->width(), 48u);
    EXPECT_TRUE(TestPattern::matches(*frame->held->surface(), 7));
}

TEST_F(FrameSequenceTest, AnotherClientsFramesFollowTheLastOneTaken)
{
    auto first = FrameServer::create("First");
    auto second = FrameServer::create("Second");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE((*first)->makeRing(16, 16) && (*second)->makeRing(16, 16));
    for (int i = 0; i < 4; ++i)
        publish(**first);
    for (int i = 0; i < 9; ++i)
        publish(**second);
    FrameSequence sequence;
    auto client = FrameClient::create((*first)->description());
    ASSERT_TRUE(client);
    std::optional<FrameSequence::Frame> frame;
    ASSERT_TRUE(testing::eventually([&] { return (frame = sequence.takeNewest(**client)).has_value(); }));
    EXPECT_EQ(frame->sequence, 4u);

    frame.reset();
    sequence.startOver();
    client = FrameClient::create((*second)->description());
    ASSERT_TRUE(client);
    ASSERT_TRUE(testing::eventually([&] { return (frame = sequence.takeNewest(**client)).has_value(); }));
    EXPECT_EQ(frame->held->number(), 9u);
    EXPECT_EQ(frame->sequence, 5u);
    EXPECT_EQ(frame->dropped, 0u);
}

} // namespace
} // namespace kestrow::framesharing
