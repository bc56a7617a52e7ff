#include "platform/framesharing/SourceSelector.hpp"

namespace kestrow::framesharing {

bool SourceSelector::matches(const Description& description) const
{
    auto entryMatches = [&](const std::optional<std::string>& wanted, std::string_view key) {
        return !wanted || stringEntry(description, key) == *wanted;
    };
    return entryMatches(serverName, serverNameKey) && entryMatches(applicationName, applicationNameKey)
        && entryMatches(uuid, uuidKey);
}

std::optional<Description> SourceSelector::first(const std::vector<Description>& servers) const
{
    for (const auto& description : servers)
        if (matches(description))
            return description;
    return std::nullopt;
}

} // namespace kestrow::framesharing
