/*
 * Drives a real UpdaterController against a feed and archives on the local disk, then checks what
 * the user is told and what ends up in the bundle. A typical test publishes a build, makes a
 * controller over the fixture's bundle and runs the main queue until a condition holds, since a
 * check goes on after the call that starts it. RecordingDriver turns the updater's callbacks into
 * an ordered list of strings for the tests to compare. A check has to wait for canCheckForUpdates,
 * as a request made before the updater has started is dropped.
 */
#include "platform/update/UpdaterController.hpp"

#include "platform/update/BundleInstaller.hpp"

#include "platform/dispatch/MainQueue.hpp"
#include "platform/system/testing/TestSupport.hpp"
#include "platform/update/testing/UpdateFixtures.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>

namespace kestrow::update {
namespace {

namespace fs = std::filesystem;

using testing::runMainUntil;

// Answers each update with choice and keeps the events in the order they came. Progress is held
// apart from them, so that exact comparisons of the list do not depend on how often it is
// reported.
class RecordingDriver final : public UserDriver {
public:
    void checkStarted(CheckKind kind) override { events.push_back(kind == CheckKind::userInitiated ? "check:user" : "check:background"); }
    void upToDate() override { events.push_back("upToDate"); }
    void managedByPackageManager() override { events.push_back("managed"); }
    void updateFound(const AppcastItem& item, CheckKind, std::function<void(InstallChoice)> reply) override
    {
        events.push_back("found:" + std::to_string(item.build));
        reply(choice);
    }
    void downloadProgress(uint64_t received, uint64_t total) override { lastProgress = { received, total }; }
    void installed(const fs::path&) override { events.push_back("installed"); }
    void failed(const std::string& reason) override { events.push_back("failed:" + reason); }

    // Matches by the start of an event, because a failed event carries its reason after the colon
    // and the full text is not known beforehand.
    bool sawPrefix(const std::string& prefix) const
    {
        return std::any_of(events.begin(), events.end(), [&](const auto& event) { return event.starts_with(prefix); });
    }

    InstallChoice choice = InstallChoice::install;
    std::vector<std::string> events;
    std::pair<uint64_t, uint64_t> lastProgress;
};

// An installed bundle of build 41 in its own folder, a feed in a folder of its own, and a key.
class UpdaterTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    void SetUp() override
    {
        // The main queue's descriptors live as long as the process; make them before counting.
        (void)dispatch::mainQueueEventFd();
        FdLeakCheckedTest::SetUp();
        // The bundle sits alone in Applications, with the feed and the defaults elsewhere, so that
        // anything an installation leaves next to it changes the count in entriesBesideTheBundle.
        // No feed file is written here: until publish runs, the bundle's feed URL points at
        // nothing.
        bundle = directory.path() / "Applications" / "Kestrow.app";
        fs::create_directories(directory.path() / "feed");
        feed = directory.path() / "feed" / "appcast.xml";
        testing::writeBundle(bundle, 41, testing::fileURL(feed), key.publicKeyBase64);
    }

    // Publishes build 42 with an archive signed by signer; tamper flips a byte after signing.
    void publish(int64_t build, const testing::SigningKey& signer, bool tamper = false)
    {
        auto archive = directory.path() / "feed" / ("Kestrow-" + std::to_string(build) + ".tar.gz");
        // The packed bundle carries the fixture's public key whoever signs, so with a foreign
        // signer only the signature is wrong.
        testing::writeTarGz(archive, testing::bundleEntries(build, testing::fileURL(feed), key.publicKeyBase64));
        auto signature = signer.signFile(archive);
        // Opening for both reading and writing keeps the file's contents, and one byte at offset
        // 40 is overwritten in place. The size put in the feed therefore still matches, which
        // leaves the signature as what fails.
        if (tamper) {
            std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(40);
            file.put('\x5a');
        }
        std::ofstream(feed) << testing::appcast({ { build, testing::fileURL(archive), fs::file_size(archive), signature } });
    }

    // Creates a new defaults object over the same folder on each call, which lets a test read back
    // through one controller what another one set. The driver is shared, and its events carry over
    // unless a test clears them.
    std::unique_ptr<UpdaterController> makeController()
    {
        auto defaults = defaults::UserDefaults::create("org.kestrow.Kestrow", directory.path() / "defaults");
        return std::make_unique<UpdaterController>(UpdaterConfiguration::fromBundle(bundle), *defaults, driver, StartUpdater::now);
    }

    std::string installedBuild() const
    {
        std::ifstream in(bundle / "Contents/Resources/build.txt");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Counts the bundle itself too: 1 means that nothing lies next to it.
    size_t entriesBesideTheBundle() const { return std::distance(fs::directory_iterator(bundle.parent_path()), {}); }

    kestrow::testing::TemporaryDirectory directory;
    testing::SigningKey key = testing::SigningKey::generate();
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
    fs::path bundle;
    fs::path feed;
};

TEST_F(UpdaterTest, ANewerBuildIsFoundDownloadedVerifiedAndInstalledInPlace)
{
    publish(42, key);
    auto controller = makeController();
    ASSERT_TRUE(runMainUntil([&] { return controller->updater().canCheckForUpdates(); }));
    controller->checkForUpdates();
    // The updater is busy as soon as the call returns, before the main queue runs again. Other
    // tests rely on this: waiting for canCheckForUpdates right after a request would otherwise end
    // at once.
    EXPECT_FALSE(controller->updater().canCheckForUpdates());
    // Waits for either outcome, so a failed installation shows its reason in the comparison below
    // instead of as a timeout.
    ASSERT_TRUE(runMainUntil([&] { return driver->sawPrefix("installed") || driver->sawPrefix("failed"); }));

    EXPECT_EQ(driver->events, (std::vector<std::string> { "check:user", "found:42", "installed" }));
    EXPECT_EQ(installedBuild(), "42");
    EXPECT_EQ(driver->lastProgress.first, driver->lastProgress.second);
    EXPECT_EQ(entriesBesideTheBundle(), 1u) << "no staging folder and no old bundle are left";
    // The installed program is the new one: run it.
    FILE* program = ::popen((bundle / "Contents/MacOS/Kestrow").c_str(), "r");
    char output[16] = {};
    ASSERT_NE(std::fgets(output, sizeof output, program), nullptr);
    ::pclose(program);
    EXPECT_STREQ(output, "42\n");
    EXPECT_FALSE(controller->updater().canCheckForUpdates()) << "a process whose bundle was replaced checks no more";
}

TEST_F(UpdaterTest, AnArchiveWhoseSignatureFailsIsNeverInstalled)
{
    // The two rounds break the signature from both sides: first the right key over bytes changed
    // later, then an intact archive signed by a key the bundle does not know.
    for (bool tamper : { true, false }) {
        SCOPED_TRACE(tamper ? "tampered archive" : "signed with another key");
        publish(42, tamper ? key : testing::SigningKey::generate(), tamper);
        driver->events.clear();
        auto controller = makeController();
        ASSERT_TRUE(runMainUntil([&] { return controller->updater().canCheckForUpdates(); }));
        controller->checkForUpdates();
        ASSERT_TRUE(runMainUntil([&] { return driver->sawPrefix("failed") || driver->sawPrefix("installed"); }));
        ASSERT_EQ(driver->events.size(), 3u);
        EXPECT_NE(driver->events[2].find("signature"), std::string::npos) << driver->events[2];
        EXPECT_EQ(installedBuild(), "41");
        EXPECT_EQ(entriesBesideTheBundle(), 1u);
        EXPECT_TRUE(controller->updater().canCheckForUpdates());
    }
}

TEST_F(UpdaterTest, AFeedWithNothingNewerIsUpToDate)
{
    // Build 41 is offered to an installed 41: an equal number is not newer.
    publish(41, key);
    auto controller = makeController();
    ASSERT_TRUE(runMainUntil([&] { return controller->updater().canCheckForUpdates(); }));
    controller->checkForUpdates();
    ASSERT_TRUE(runMainUntil([&] { return controller->updater().canCheckForUpdates(); }));
    EXPECT_EQ(driver->events, (std::vector<std::string> { "check:user", "upToDate" }));
}

TEST_F(UpdaterTest, AnUnreachableFeedFailsAUserInitiatedCheckAndStaysSilentInTheBackground)
{
    auto controller = makeController();
    ASSERT_TRUE(runMainUntil([&] { return controller->updater().canCheckForUpdates(); }));
    controller->updater().checkForUpdatesInBackground();
    ASSERT_TRUE(runMainUntil([&] { return controller->updater().canCheckForUpdates(); }));
    EXPECT_EQ(driver->events, (std::vector<std::string> { "check:background" }));
    controller->checkForUpdates();
    ASSERT_TRUE(runMainUntil([&] { return controller->updater().canCheckForUpdates(); }));
    // The list still begins with check:background, so check:user is at index 1 and the failure at
    // index 2.
    ASSERT_EQ(driver->events.size(), 3u);
    EXPECT_TRUE(driver->events[2].starts_with("failed:"));
}

TEST_F(UpdaterTest, CanCheckIsFalseUntilStartedAndObserversHearEveryChangeUntilTheyLetGo)
{
    publish(41, key);
    auto defaults = defaults::UserDefaults::create("org.kestrow.Kestrow", directory.path() / "defaults");
    UpdaterController controller(UpdaterConfiguration::fromBundle(bundle), *defaults, driver, StartUpdater::later);
    std::vector<bool> seen;
    // The observer is called once with the current value during registration, which is why seen
    // already holds false on the next line.
    auto observation = controller.updater().observeCanCheckForUpdates([&](bool value) { seen.push_back(value); });
    EXPECT_EQ(seen, std::vector<bool> { false });
    controller.updater().checkForUpdates();
    EXPECT_TRUE(driver->events.empty()) << "no check before the updater has started";
    controller.updater().startUpdater();
    ASSERT_TRUE(runMainUntil([&] { return controller.updater().canCheckForUpdates(); }));
    controller.checkForUpdates();
    ASSERT_TRUE(runMainUntil([&] { return controller.updater().canCheckForUpdates(); }));
    // The values in order: not started, ready, busy with the check, ready again.
    EXPECT_EQ(seen, (std::vector<bool> { false, true, false, true }));
    observation.cancel();
    // This check turns the value to false before it returns, so an observer still registered would
    // make seen longer than four.
    controller.checkForUpdates();
    EXPECT_EQ(seen.size(), 4u);
    runMainUntil([&] { return controller.updater().canCheckForUpdates(); });
}

TEST_F(UpdaterTest, TheAutomaticCheckSettingIsOffUntilSetAndIsStoredInTheAppsDefaults)
{
    auto controller = makeController();
    EXPECT_FALSE(controller->updater().automaticallyChecksForUpdates());
    controller->updater().setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(makeController()->updater().automaticallyChecksForUpdates());
    EXPECT_TRUE(fs::exists(directory.path() / "defaults" / "org.kestrow.Kestrow.plist"));
    runMainUntil([&] { return controller->updater().canCheckForUpdates(); });
}

} // namespace
} // namespace kestrow::update

namespace kestrow::update {
namespace {

// A package's marker in the bundle: neither check reads the feed or downloads, and only the
// user-initiated one says who updates this install.
TEST_F(UpdaterTest, ABundleThatItsPackageMarksIsLeftToThePackageManager)
{
    // A newer build is on offer, so a check that went by the feed anyway would add found:42 to the
    // events.
    publish(42, key);
    std::ofstream(bundle / BundleInstaller::packageManagedMarker) << "debian\n";
    auto controller = makeController();
    for (auto kind : { CheckKind::background, CheckKind::userInitiated }) {
        driver->events.clear();
        ASSERT_TRUE(runMainUntil([&] { return controller->updater().canCheckForUpdates(); }));
        if (kind == CheckKind::userInitiated)
            controller->checkForUpdates();
        else
            controller->updater().checkForUpdatesInBackground();
        ASSERT_TRUE(runMainUntil([&] { return controller->updater().canCheckForUpdates(); }));
        auto expected = kind == CheckKind::userInitiated ? std::vector<std::string> { "check:user", "managed" }
                                                         : std::vector<std::string> { "check:background" };
        EXPECT_EQ(driver->events, expected);
    }
    EXPECT_EQ(installedBuild(), "41");
    EXPECT_EQ(entriesBesideTheBundle(), 1u);
}

// The check runs as a user who may not write beside the bundle (a test run as root has the
// check's process drop to nobody, since root may write anywhere).
TEST_F(UpdaterTest, ABundleInAFolderThisUserCannotWriteIsLeftToThePackageManagerWithNothingDownloaded)
{
    publish(42, key);
    fs::permissions(directory.path(), fs::perms(0755));
    // Read and enter, but no write: the bundle can be read, yet nothing can be created or renamed
    // beside it.
    fs::permissions(bundle.parent_path(), fs::perms(0555));
    auto defaults = directory.path() / "defaults-of-the-check";
    std::string command = std::string(::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "")
        + "'" KESTROW_UPDATE_CHECK_HELPER "' '" + bundle.string() + "' '" + defaults.string() + "'";
    FILE* helper = ::popen(command.c_str(), "r");
    ASSERT_NE(helper, nullptr);
    std::string output;
    char buffer[512];
    // Reads until the helper closes its output, so pclose does not wait for a process stuck on a
    // full pipe.
    while (size_t read = std::fread(buffer, 1, sizeof buffer, helper))
        output.append(buffer, read);
    int status = ::pclose(helper);
    // Write permission comes back before the expectations, so the temporary folder can be removed
    // afterwards even when one of them fails.
    fs::permissions(bundle.parent_path(), fs::perms(0755));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "check:user\nmanaged\n");
    EXPECT_EQ(installedBuild(), "41");
}

} // namespace
} // namespace kestrow::update
