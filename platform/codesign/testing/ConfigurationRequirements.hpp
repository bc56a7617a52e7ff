#pragma once

// The three requirement texts that a deployment configuration derives from its team, app group
// and service identifier, spelled here for the tests and benchmarks of this layer, which must not
// depend on the kit.

#include <string>

namespace kestrow::codesign::testing {

struct ConfigurationRequirements {
    std::string team;
    std::string server;
    std::string client;
};

ConfigurationRequirements configurationRequirements(const std::string& team, const std::string& group, const std::string& service);

} // namespace kestrow::codesign::testing
