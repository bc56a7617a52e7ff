#pragma once

// The updater: checks the feed, offers a newer build through its UserDriver, and installs it
// (BundleInstaller). One check at a time. A bundle that the system's package manager updates is left
// to it: a check reads no feed and offers nothing (a user-initiated one says why).
//
// Can-check state: false until startUpdater() has finished its start (which removes staging folders
// left by an interrupted update, on a worker thread), then true while no check or installation
// runs. It is observable: an observer is called at once with the current value and then with every
// change, on the main thread; dropping the Observation ends it (no call after that).
//
// The automatic-check setting lives in the app's user defaults ("KestrowAutomaticallyChecksForUpdates";
// off when never set), so that it survives restarts; the updater itself never checks on a schedule,
// it checks when asked.
//
// Threads: every public call and every callback is on the main thread (the main dispatch queue,
// which the app drains from its event loop). Downloads, verification and installation run on the
// utility queue; they hold only copies of what they need, and their results come back to the main
// queue holding the updater weakly, so the updater may be released at any time (a running download
// then finishes and its result is dropped).

#include "platform/defaults/UserDefaults.hpp"
#include "platform/update/UpdaterConfiguration.hpp"
#include "platform/update/UserDriver.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace kestrow::update {

class Updater : public std::enable_shared_from_this<Updater> {
    struct ConstructionKey { };

public:
    static constexpr const char* automaticChecksKey = "KestrowAutomaticallyChecksForUpdates";
    static constexpr uint64_t maxFeedBytes = 1024 * 1024;

    static std::shared_ptr<Updater> create(UpdaterConfiguration configuration, defaults::UserDefaults defaults,
        std::shared_ptr<UserDriver> driver);

    class Observation {
    public:
        Observation() = default;
        Observation(std::weak_ptr<Updater> updater, uint64_t id) : m_updater(std::move(updater)), m_id(id) {}
        Observation(Observation&& other) noexcept : m_updater(std::move(other.m_updater)), m_id(other.m_id) { other.m_updater.reset(); }
        Observation& operator=(Observation&& other) noexcept;
        ~Observation() { cancel(); }
        void cancel();

    private:
        std::weak_ptr<Updater> m_updater;
        uint64_t m_id = 0;
    };

    // Starts once; later calls do nothing.
    void startUpdater();

    bool canCheckForUpdates() const { return m_state == State::idle; }
    [[nodiscard]] Observation observeCanCheckForUpdates(std::function<void(bool)> observer);

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);

    // Both do nothing unless canCheckForUpdates().
    void checkForUpdatesInBackground();
    void checkForUpdates();

    const UpdaterConfiguration& configuration() const { return m_configuration; }

    Updater(ConstructionKey, UpdaterConfiguration configuration, defaults::UserDefaults defaults, std::shared_ptr<UserDriver> driver)
        : m_configuration(std::move(configuration)), m_defaults(std::move(defaults)), m_driver(std::move(driver)) {}

private:
    enum class State { notStarted, starting, idle, busy };

    void setState(State state);
    void check(CheckKind kind);
    void checked(CheckKind kind, std::expected<std::vector<AppcastItem>, std::string> items);
    void install(AppcastItem item);
    void finished(CheckKind kind, std::expected<void, std::string> result);

    const UpdaterConfiguration m_configuration;
    defaults::UserDefaults m_defaults;
    const std::shared_ptr<UserDriver> m_driver;
    State m_state = State::notStarted;
    std::map<uint64_t, std::function<void(bool)>> m_observers;
    uint64_t m_nextObserver = 1;
};

} // namespace kestrow::update
