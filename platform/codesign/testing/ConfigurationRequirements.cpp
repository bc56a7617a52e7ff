/*
 * Builds the three texts by concatenation around one shared team clause, which accepts either the
 * team in the leaf's subject or a marker extension together with the team-identifier entitlement.
 */
#include "platform/codesign/testing/ConfigurationRequirements.hpp"

namespace kestrow::codesign::testing {

ConfigurationRequirements configurationRequirements(const std::string& team, const std::string& group, const std::string& service)
{
    const std::string q = "\"";
    // The parentheses around the or keep it whole when another condition is appended with and.
    std::string teamClause = "anchor apple generic and (certificate leaf[subject.OU] = " + q + team + q
        + " or ((certificate leaf[field.1.2.840.113635.100.6.1.9] exists or "
          "certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists) and entitlement["
        + q + "com.apple.developer.team-identifier" + q + "] = " + q + team + q + "))";
    return { teamClause, teamClause + " and identifier " + q + service + q,
        teamClause + " and entitlement[" + q + "com.apple.security.application-groups" + q + "] = " + q + group + q };
}

} // namespace kestrow::codesign::testing
