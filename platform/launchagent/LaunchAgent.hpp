#pragma once

// A launch agent of the app bundle, as the status view sees it: its registration state and the
// request to register it. SystemdLaunchAgent is the real one; the view takes this interface so that
// it can be shown any state value, including ones the system never reports today.
//
// Called on the main thread only. The calls may touch the file system and run systemctl, and return
// within a few seconds at worst.

#include "platform/launchagent/AgentStatus.hpp"

#include <expected>
#include <string>

namespace kestrow::launchagent {

class LaunchAgent {
public:
    virtual ~LaunchAgent() = default;

    virtual AgentStatus status() = 0;
    // Registers and enables the agent. On failure, a sentence for the user saying what went wrong.
    virtual std::expected<void, std::string> registerAndReturnError() = 0;
    // Whether a service manager runs that starts the agent on demand. Without one the agent's
    // registration changes nothing until one runs, and the service is started by hand or not at all.
    virtual bool serviceManagerReachable() = 0;
};

} // namespace kestrow::launchagent
