/*
 * Checks the three deployment strings, then joins them once into the service name and the signing
 * requirement texts that the getters hand out.
 */
#include "kit/BridgeConfiguration.hpp"

#include "kit/InQuotes.hpp"

#include <string_view>

namespace kestrow {

namespace {

// Explicit ranges keep the answer independent of the locale, unlike std::isalnum, which is also
// undefined for negative char values.
bool inAlphabet(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Checking bytes rather than scalars is the same rule: every byte of a non-ASCII scalar is >= 0x80.
void requireValid(std::string_view value)
{
    // The loop below would let an empty value through.
    if (value.empty())
        __builtin_trap();
    for (char c : value) {
        if (!inAlphabet(c))
            __builtin_trap();
    }
}

} // namespace

BridgeConfiguration::BridgeConfiguration(std::string appGroup, std::string teamID, std::string serviceBundleID,
    std::optional<int64_t> minimumBridgeBuild)
{
    requireValid(appGroup);
    requireValid(teamID);
    requireValid(serviceBundleID);

    m_serviceName = appGroup + ".kestrow-v1";
    // The outer parentheses matter: "and" binds tighter than "or", so without them the clauses
    // appended below would restrict only the second alternative.
    m_teamRequirement = "anchor apple generic and ("
                        "certificate leaf[subject.OU] = "
        + inQuotes(teamID)
        + " or (("
          "certificate leaf[field.1.2.840.113635.100.6.1.9] exists"
          " or "
          "certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists"
          ") and "
          "entitlement["
        + inQuotes("com.apple.developer.team-identifier") + "] = " + inQuotes(teamID) + "))";
    // Needs m_teamRequirement finished; in an initializer list it would not be, since the class
    // declares that member later.
    m_serverRequirement = m_teamRequirement + " and identifier " + inQuotes(serviceBundleID);
    m_clientRequirement = m_teamRequirement + " and entitlement[" + inQuotes("com.apple.security.application-groups")
        + "] = " + inQuotes(appGroup);
    m_minimumBridgeBuild = minimumBridgeBuild;
}

} // namespace kestrow
