#pragma once

// The launch agent of an app bundle as a pair of systemd user units (UnitFiles.hpp). The units
// that count are the ones the user manager loads: for each name, the first file in its search path
// (UnitSearchPath.hpp). They are ours when their text is what UnitFiles makes for this bundle,
// wherever they lie: in the user's ${XDG_CONFIG_HOME:-~/.config}/systemd/user, where the app
// writes them, or in a folder of the system, such as /usr/lib/systemd/user, where the package
// ships them for the installed bundle.
//
// Status, read from the files each time:
//   not found (3)          the bundle has no valid launch-agent property list
//   requires approval (2)  the user turned the agent off: either unit is masked (`systemctl --user
//                          mask`), or both are ours in the user's folder but the socket unit is not
//                          enabled (`systemctl --user disable`); only the user turns it on again
//   not registered (0)     otherwise, when either unit is missing or not ours (the bundle moved, or
//                          the file is another's), or both are ours but shipped by the system and
//                          enabled nowhere
//   enabled (1)            both units are ours and some sockets.target.wants/ of the search path
//                          holds the socket unit
//
// Registration makes the units the manager loads ours without a second copy of a shipped one: a
// unit whose loaded file is ours is left alone; one whose file lower in the search path (the
// shipped one) is ours but is hidden by another file in the user's folder (an earlier
// registration's, say) gets that file removed; any other is written into the user's folder,
// atomically. A masked unit is never touched. The socket unit is then enabled, unless it is
// already, with the link that `systemctl --user enable` makes in the user's folder, and, when a
// user manager runs, the manager is reloaded and the socket started. Without a user manager the
// units take effect when one starts. Registration never disables anything.
//
// Owned by its creator; main thread only (see LaunchAgent.hpp).

#include "platform/launchagent/LaunchAgent.hpp"

#include <filesystem>
#include <memory>

namespace kestrow::launchagent {

class SystemdLaunchAgent final : public LaunchAgent {
    struct ConstructionKey { };

public:
    // bundle is the app bundle (the folder that holds Contents/).
    static std::shared_ptr<SystemdLaunchAgent> agentService(const std::filesystem::path& bundle,
        const std::string& plistName = "KestrowAgent.plist");
    SystemdLaunchAgent(ConstructionKey, std::filesystem::path bundle, std::string plistName)
        : m_bundle(std::move(bundle)), m_plistName(std::move(plistName)) {}

    AgentStatus status() override;
    std::expected<void, std::string> registerAndReturnError() override;
    bool serviceManagerReachable() override;

private:
    struct Plan;
    std::expected<Plan, std::string> plan() const;

    std::filesystem::path m_bundle;
    std::string m_plistName;
};

} // namespace kestrow::launchagent
