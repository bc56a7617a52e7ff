#pragma once

#include "platform/system/Export.hpp"

// Where the service listens and whom each end of a connection trusts, derived from the deployment's
// app group, signing team and service bundle identifier.
//
// An immutable value: copy it freely and read it from any thread. The constructor stops the process
// (a trap, no message) when a value is empty or holds any byte outside ASCII letters, digits, '.'
// and '-': such a value is a programming error of the caller, and it is inserted into requirement
// texts between quotes without escaping, which that alphabet makes safe. Non-ASCII text (including
// invalid UTF-8) always stops.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrow {

class KESTROW_EXPORT BridgeConfiguration {
public:
    BridgeConfiguration(std::string appGroup, std::string teamID, std::string serviceBundleID,
        std::optional<int64_t> minimumBridgeBuild);

    // The service name: the app group followed by ".kestrow-v1".
    const std::string& serviceName() const { return m_serviceName; }
    // What a client requires of the service: the team clause and the service's identifier.
    const std::string& serverRequirement() const { return m_serverRequirement; }
    // What the service requires of a client: the team clause and the app-group entitlement.
    const std::string& clientRequirement() const { return m_clientRequirement; }
    // The clause on the signing team alone, the common beginning of the other two.
    const std::string& teamRequirement() const { return m_teamRequirement; }
    // The lowest installed bridge build this client needs; stored as given, not validated.
    std::optional<int64_t> minimumBridgeBuild() const { return m_minimumBridgeBuild; }

private:
    std::string m_serviceName;
    std::string m_serverRequirement;
    std::string m_clientRequirement;
    std::string m_teamRequirement;
    std::optional<int64_t> m_minimumBridgeBuild;
};

} // namespace kestrow
