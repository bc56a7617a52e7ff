#pragma once

// What the app's tests share: a bundle in a temporary home (with its own XDG folders), a launch
// agent whose status is given directly (the seam the status view has), an updater driver that
// records what it is told, and a way to serve Qt's event loop until something holds.

#include "platform/launchagent/LaunchAgent.hpp"
#include "platform/system/testing/TestSupport.hpp"
#include "platform/update/UpdaterController.hpp"
#include "platform/update/testing/UpdateFixtures.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrow::apptesting {

// Serves Qt's event loop (and with it the main queue) until done() or the timeout.
bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
void processEventsFor(std::chrono::milliseconds duration);

class FixedStatusAgent final : public launchagent::LaunchAgent {
public:
    explicit FixedStatusAgent(int status, std::string failure = {}) : m_status(status), m_failure(std::move(failure)) {}
    launchagent::AgentStatus status() override { return static_cast<launchagent::AgentStatus>(m_status); }
    std::expected<void, std::string> registerAndReturnError() override
    {
        ++registrations;
        if (!m_failure.empty())
            return std::unexpected(m_failure);
        return {};
    }
    bool serviceManagerReachable() override { return managerReachable; }
    int registrations = 0;
    bool managerReachable = true;

private:
    int m_status;
    std::string m_failure;
};

// A real launch agent, as if a user service manager ran (none does where the tests run): the rows
// then show the agent's registration state.
class WithServiceManager final : public launchagent::LaunchAgent {
public:
    explicit WithServiceManager(std::shared_ptr<launchagent::LaunchAgent> agent) : m_agent(std::move(agent)) {}
    launchagent::AgentStatus status() override { return m_agent->status(); }
    std::expected<void, std::string> registerAndReturnError() override { return m_agent->registerAndReturnError(); }
    bool serviceManagerReachable() override { return true; }

private:
    std::shared_ptr<launchagent::LaunchAgent> m_agent;
};

class RecordingDriver final : public update::UserDriver {
public:
    void checkStarted(update::CheckKind kind) override { events.push_back(kind == update::CheckKind::userInitiated ? "check:user" : "check:background"); }
    void upToDate() override { events.push_back("upToDate"); }
    void managedByPackageManager() override { events.push_back("managed"); }
    void updateFound(const update::AppcastItem& item, update::CheckKind, std::function<void(update::InstallChoice)> reply) override
    {
        events.push_back("found:" + std::to_string(item.build));
        reply(update::InstallChoice::later);
    }
    void downloadProgress(uint64_t, uint64_t) override { }
    void installed(const std::filesystem::path&) override { events.push_back("installed"); }
    void failed(const std::string& reason) override { events.push_back("failed:" + reason); }
    std::vector<std::string> events;
};

// A bundle at home/Applications/Kestrow.app of build 41 with a launch-agent list, a service
// program, and a feed at home/feed/appcast.xml that lists nothing newer. XDG_CONFIG_HOME,
// XDG_DATA_HOME and XDG_RUNTIME_DIR point into home for the fixture's life, and the user manager's
// unit search path (SYSTEMD_UNIT_PATH) is the unit folder there alone, so that no unit this
// machine has installed counts.
class AppTest : public testing::FdLeakCheckedTest {
protected:
    void SetUp() override;
    void TearDown() override;

    void writeInfoPlist(const std::string& extraEntries);
    void writeConfiguration(const std::string& entries);
    std::string configurationEntries() const;
    // Both updater keys, for writeInfoPlist.
    std::string updaterKeys() const;

    // The standard controller over a recording driver, defaults in home.
    std::function<std::unique_ptr<update::UpdaterController>(update::UpdaterConfiguration)> controllerFactory();
    void setAutomaticChecks(bool on);

    std::filesystem::path home() const { return m_home.path(); }
    std::filesystem::path markerPath() const;

    testing::TemporaryDirectory m_home;
    std::filesystem::path bundle;
    std::filesystem::path feed;
    update::testing::SigningKey key = update::testing::SigningKey::generate();
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
};

} // namespace kestrow::apptesting
