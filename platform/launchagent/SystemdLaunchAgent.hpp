#pragma once

// The launch agent of an app bundle as a pair of systemd user units (UnitFiles.hpp) in
// ${XDG_CONFIG_HOME:-~/.config}/systemd/user/.
//
// Status, read from the files each time:
//   not found (3)          the bundle has no valid launch-agent property list
//   not registered (0)     either unit is missing, or differs from what this bundle would write now
//                          (the bundle moved, or the runtime directory changed)
//   enabled (1)            both units are ours and sockets.target.wants holds the socket unit
//   requires approval (2)  both units are ours but the socket unit is not enabled: the user
//                          disabled it (`systemctl --user disable`), and only the user turns it on
//
// Registration writes both units atomically, enables the socket unit with the symlink that
// `systemctl --user enable` makes, and, when a user manager runs, reloads it and starts the socket.
// Without a user manager the units take effect at the next login. Registration never removes or
// disables anything.
//
// Owned by its creator; main thread only (see LaunchAgent.hpp).

#include "platform/launchagent/LaunchAgent.hpp"

#include <filesystem>
#include <memory>
#include <optional>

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

    // ${XDG_CONFIG_HOME:-~/.config}/systemd/user, or absent when neither variable is usable.
    static std::optional<std::filesystem::path> unitDirectory();

private:
    struct Plan;
    std::expected<Plan, std::string> plan() const;

    std::filesystem::path m_bundle;
    std::string m_plistName;
};

} // namespace kestrow::launchagent
