#pragma once

// The standard updater controller: owns the Updater of the app bundle, starts it when asked at
// construction, and starts user-initiated checks for the app's menu command. Main thread only; it
// lives as long as its owner keeps it.

#include "platform/update/Updater.hpp"

#include <memory>

namespace kestrow::update {

enum class StartUpdater { now, later };

class UpdaterController {
public:
    UpdaterController(UpdaterConfiguration configuration, defaults::UserDefaults defaults,
        std::shared_ptr<UserDriver> driver, StartUpdater start);

    Updater& updater() { return *m_updater; }
    // A user-initiated check: its progress and result go to the user driver.
    void checkForUpdates() { m_updater->checkForUpdates(); }

private:
    std::shared_ptr<Updater> m_updater;
};

} // namespace kestrow::update
