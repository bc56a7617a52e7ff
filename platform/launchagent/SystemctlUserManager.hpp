#pragma once

// The user's systemd manager, reached through `systemctl --user`. The program is looked up on PATH
// and run with system::spawn (no shell) with fixed arguments and unit names that were checked
// before; its output goes to /dev/null. Calls block the calling thread until systemctl exits; the main thread may call
// them, since a user manager answers within milliseconds and an absent one fails at once.

#include <string>

namespace kestrow::launchagent {

class SystemctlUserManager {
public:
    // True when a user manager runs and answers for this session.
    static bool isReachable();
    static bool daemonReload();
    static bool startUnit(const std::string& unitName);
};

} // namespace kestrow::launchagent
