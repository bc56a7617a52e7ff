/*
 * Checks when BridgeUpdater says a check is possible and when a launch check asked of it starts,
 * judged by the events the recording driver collects. The updater's readiness reaches
 * BridgeUpdater through the event loop, so its own answer can lag behind, and the tests serve the
 * loop between steps. A launch check asked for too early waits for the first true value, and a
 * later request can take its place.
 */
#include "app/BridgeUpdater.hpp"
#include "app/tests/AppTestSupport.hpp"

#include <gtest/gtest.h>

namespace kestrow::apptesting {
namespace {

class BridgeUpdaterTest : public AppTest {
protected:
    std::shared_ptr<BridgeUpdater> makeUpdater() { return BridgeUpdater::create(bundle, controllerFactory()); }
    size_t count(const std::string& event) const { return std::ranges::count(driver->events, event); }
    // Until every check has ended and the last value has been delivered.
    bool settle(BridgeUpdater& updater)
    {
        // Both answers are needed. The updater's own value turns true before BridgeUpdater has
        // been told, while BridgeUpdater's may still be an old true after a check has begun.
        return processEventsUntil([&] {
            return updater.canCheckForUpdates() && updater.controller()->updater().canCheckForUpdates();
        });
    }
};

TEST_F(BridgeUpdaterTest, CanCheckIsFalseRightAfterConstructionEvenWhenTheUpdaterCouldCheckAtOnce)
{
    // This factory serves the loop until the updater is ready, so BridgeUpdater receives a
    // controller that could check at once. Its answer must still start as false and change only by
    // delivery.
    auto started = [this](update::UpdaterConfiguration configuration) {
        auto controller = controllerFactory()(std::move(configuration));
        processEventsUntil([&] { return controller->updater().canCheckForUpdates(); });
        return controller;
    };
    auto updater = BridgeUpdater::create(bundle, started);
    ASSERT_TRUE(updater->controller()->updater().canCheckForUpdates());
    EXPECT_FALSE(updater->canCheckForUpdates());
    EXPECT_TRUE(processEventsUntil([&] { return updater->canCheckForUpdates(); }));
}

TEST_F(BridgeUpdaterTest, APendingUserCheckRunsExactlyOnceOnTheFirstTrueDelivery)
{
    auto updater = makeUpdater();
    updater->scheduleLaunchCheck(true);
    EXPECT_TRUE(driver->events.empty()) << "the updater cannot check yet";
    ASSERT_TRUE(processEventsUntil([&] { return count("check:user") == 1; }));
    // The check ends and the updater reports true again: nothing more starts.
    ASSERT_TRUE(settle(*updater));
    // The extra time lets an unwanted second check show itself; the comparison of the whole list
    // would then fail.
    processEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(driver->events, (std::vector<std::string> { "check:user", "upToDate" }));
}

TEST_F(BridgeUpdaterTest, AUserCheckStartsWithinTheCallWhenTheUpdaterCanAlreadyCheck)
{
    auto updater = makeUpdater();
    ASSERT_TRUE(settle(*updater));
    updater->scheduleLaunchCheck(true);
    // The loop is not served after the call, so the event must have been recorded inside it.
    // "upToDate" is absent because the check has not ended yet.
    EXPECT_EQ(driver->events, std::vector<std::string> { "check:user" });
}

TEST_F(BridgeUpdaterTest, ASecondQueuedActionReplacesTheFirst)
{
    // Automatic checks must be on, or the second request would queue nothing and the user check
    // would stay in place.
    setAutomaticChecks(true);
    auto updater = makeUpdater();
    updater->scheduleLaunchCheck(true);
    updater->scheduleLaunchCheck(false);
    ASSERT_TRUE(processEventsUntil([&] { return !driver->events.empty(); }));
    ASSERT_TRUE(settle(*updater));
    // A background check that finds nothing newer reports only its start, so no "upToDate" follows
    // here, unlike after a user check.
    EXPECT_EQ(driver->events, std::vector<std::string> { "check:background" });
}

TEST_F(BridgeUpdaterTest, WithAutomaticChecksOffABackgroundRequestLeavesAnEarlierUserCheckWaiting)
{
    setAutomaticChecks(false);
    auto updater = makeUpdater();
    updater->scheduleLaunchCheck(true);
    // With automatic checks off this request is dropped before it can replace the waiting user
    // check.
    updater->scheduleLaunchCheck(false);
    ASSERT_TRUE(processEventsUntil([&] { return count("check:user") == 1; }));
    ASSERT_TRUE(settle(*updater));
    EXPECT_EQ(count("check:background"), 0u);
}

TEST_F(BridgeUpdaterTest, WithAutomaticChecksOnABackgroundCheckRunsAndNeverAUserCheck)
{
    setAutomaticChecks(true);
    auto updater = makeUpdater();
    updater->scheduleLaunchCheck(false);
    ASSERT_TRUE(processEventsUntil([&] { return count("check:background") == 1; }));
    ASSERT_TRUE(settle(*updater));
    EXPECT_EQ(count("check:user"), 0u);
}

TEST_F(BridgeUpdaterTest, WithAutomaticChecksOffNothingIsQueued)
{
    // The automatic setting is not touched here, so the test also relies on checks being off until
    // someone turns them on.
    auto updater = makeUpdater();
    updater->scheduleLaunchCheck(false);
    ASSERT_TRUE(settle(*updater));
    processEventsFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(driver->events.empty());
}

} // namespace
} // namespace kestrow::apptesting
