#pragma once

// The registration state of a launch agent, with the values the login-item manager reports. The
// enumeration has a fixed underlying type so that a value outside the four named ones can be held
// and shown as such (the status view reads any other value as unknown).

namespace kestrow::launchagent {

enum class AgentStatus : int {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

} // namespace kestrow::launchagent
