#pragma once

// The user's systemd manager. It is reached through its private socket in the session's runtime
// directory (system::sessionRuntimeDirectory, /run/user/<uid> when XDG_RUNTIME_DIR is unset), and
// told what to do by `systemctl --user`, run with system::spawn (no shell, through env(1) to hand
// it that directory) with fixed arguments and unit names that were checked before; its output goes
// to /dev/null. Calls block the calling thread until systemctl exits; the main thread may call
// them, since a user manager answers within milliseconds and an absent one fails at once.

#include <string>

namespace kestrow::launchagent {

class SystemctlUserManager {
public:
    // True when a user manager listens for this session. Cheap (one connect), so the status view
    // asks every second.
    static bool isReachable();
    static bool daemonReload();
    static bool startUnit(const std::string& unitName);
};

} // namespace kestrow::launchagent
