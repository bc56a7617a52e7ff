#pragma once

// Asks the host app to check for updates when a client needs a newer build than the one
// installed: at most once per service process, and no more than once a day across processes
// (BridgeUpdateRequest, with the date of the last request stored as "LastUpdateRequest" in the
// service's user defaults).
//
// One launcher exists per process, owned by the ListenerDelegate and shared by every session.
// requestUpdate runs on the main queue only; the launcher's state and the defaults are touched
// nowhere else, so it takes no lock.

#include "platform/defaults/UserDefaults.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrow {

class BridgeUpdateLauncher {
public:
    // appURL: the host app bundle that contains the service. defaults: the service's own domain;
    // without it no last request is known and none is stored.
    BridgeUpdateLauncher(std::filesystem::path appURL, std::optional<defaults::UserDefaults> defaults);
    BridgeUpdateLauncher(const BridgeUpdateLauncher&) = delete;
    BridgeUpdateLauncher& operator=(const BridgeUpdateLauncher&) = delete;

    // Reads the installed build ("CFBundleVersion" of the app's Info.plist, afresh each time) and,
    // when the rule says so, stores the time and opens the app with "--check-for-updates".
    void requestUpdate(int64_t requiredBuild);

    const std::filesystem::path& appURL() const { return m_appURL; }

private:
    const std::filesystem::path m_appURL;
    std::optional<defaults::UserDefaults> m_defaults;
    bool m_opened = false;
};

} // namespace kestrow
