/*
 * Builds the bundle, feed and environment that the app's tests run in, and serves Qt's event loop
 * while they wait. SetUp() points the XDG folders into the temporary home, fixes the bundle and
 * feed paths, then writes the files below them; tests can overwrite single lists afterwards. The
 * controllers made here read the same defaults that setAutomaticChecks() writes, and report to the
 * fixture's recording driver.
 */
#include "app/tests/AppTestSupport.hpp"

#include "platform/defaults/UserDefaults.hpp"
#include "platform/dispatch/MainQueue.hpp"

#include <QCoreApplication>
#include <QThread>
#include <fstream>

namespace kestrow::apptesting {

namespace fs = std::filesystem;

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // The condition is tested before the deadline, so one that already holds returns true without
    // serving an event, and one that the last pass fulfils still counts.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() returns early when nothing is pending, so the pause keeps the wait from
        // spinning.
        QThread::msleep(5);
    }
    return true;
}

void processEventsFor(std::chrono::milliseconds duration)
{
    auto deadline = std::chrono::steady_clock::now() + duration;
    // The condition itself ends the wait; the doubled timeout only has to lie beyond it, for 50 ms
    // at 100 ms.
    processEventsUntil([&] { return std::chrono::steady_clock::now() > deadline; }, duration * 2);
}

void AppTest::SetUp()
{
    // Descriptors that live as long as the process (the main queue's), made before counting.
    (void)dispatch::mainQueueEventFd();
    FdLeakCheckedTest::SetUp();
    for (auto folder : { "config", "data", "runtime", "feed" })
        fs::create_directories(home() / folder);
    // The XDG specification demands a runtime folder that only its owner can access (mode 0700).
    fs::permissions(home() / "runtime", fs::perms::owner_all);
    ::setenv("XDG_CONFIG_HOME", (home() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home() / "runtime").c_str(), 1);
    ::setenv("SYSTEMD_UNIT_PATH", (home() / "config/systemd/user").c_str(), 1);

    // Both paths must be set before the writers below run: updaterKeys() builds the feed address
    // from feed, and the others write below bundle.
    bundle = home() / "Applications" / "Kestrow.app";
    feed = home() / "feed" / "appcast.xml";
    update::testing::writeBundle(bundle, 41);
    writeInfoPlist(updaterKeys());
    writeConfiguration(configurationEntries());
    fs::create_directories(bundle / "Contents/Helpers");
    fs::copy_file("/bin/true", bundle / "Contents/Helpers/KestrowService");
    fs::create_directories(bundle / "Contents/Library/LaunchAgents");
    std::ofstream(bundle / "Contents/Library/LaunchAgents/KestrowAgent.plist")
        << "<plist version=\"1.0\"><dict><key>Label</key><string>org.kestrow.KestrowService</string>"
           "<key>BundleProgram</key><string>Helpers/KestrowService</string>"
           "<key>MachServices</key><dict><key>T1.grp.kestrow-v1</key><true/></dict></dict></plist>\n";
    std::ofstream(feed) << update::testing::appcast({});
}

void AppTest::TearDown()
{
    // Let checks that are still running finish, so that no worker holds a descriptor.
    processEventsFor(std::chrono::milliseconds(100));
    FdLeakCheckedTest::TearDown();
}

// Replaces the whole list. The entries go into the dict as they are, so an empty string gives a
// bundle without updater keys, for which BridgeUpdater has no controller.
void AppTest::writeInfoPlist(const std::string& extraEntries)
{
    std::ofstream(bundle / "Contents/Info.plist")
        << "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Kestrow</string>"
           "<key>CFBundleVersion</key><string>41</string>" << extraEntries << "</dict></plist>\n";
}

std::string AppTest::updaterKeys() const
{
    return "<key>KestrowUpdateFeedURL</key><string>" + update::testing::fileURL(feed) + "</string>"
        "<key>KestrowUpdatePublicKey</key><string>" + key.publicKeyBase64 + "</string>";
}

// markerPath() spells out the same group and service identifiers, so a change here must be made
// there too.
std::string AppTest::configurationEntries() const
{
    return "<key>AppGroup</key><string>T1.grp</string><key>TeamID</key><string>T1</string>"
           "<key>ServiceBundleID</key><string>a.b.service</string>";
}

void AppTest::writeConfiguration(const std::string& entries)
{
    fs::create_directories(bundle / "Contents/Resources");
    std::ofstream(bundle / "Contents/Resources/BridgeConfiguration.plist") << "<plist version=\"1.0\"><dict>" << entries << "</dict></plist>\n";
}

fs::path AppTest::markerPath() const
{
    return home() / "data" / "group-containers" / "T1.grp" / "a.b.service.running";
}

std::function<std::unique_ptr<update::UpdaterController>(update::UpdaterConfiguration)> AppTest::controllerFactory()
{
    // Captures the fixture, so the factory must not be called after the test has ended.
    return [this](update::UpdaterConfiguration configuration) {
        auto defaults = defaults::UserDefaults::create("org.kestrow.Kestrow");
        return std::make_unique<update::UpdaterController>(std::move(configuration), *defaults, driver, update::StartUpdater::now);
    };
}

void AppTest::setAutomaticChecks(bool on)
{
    auto defaults = defaults::UserDefaults::create("org.kestrow.Kestrow");
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_TRUE(defaults->setBoolean(update::Updater::automaticChecksKey, on));
}

} // namespace kestrow::apptesting
