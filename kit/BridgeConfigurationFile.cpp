/*
 * Loads the property list as a string map and picks out three keys, of which two must be present.
 */
#include "kit/BridgeConfigurationFile.hpp"

#include "platform/plist/StringDictionary.hpp"

namespace kestrow {

std::optional<BridgeConfigurationFile> BridgeConfigurationFile::read(const std::filesystem::path& path)
{
    auto values = plist::readStringDictionary(path);
    if (!values)
        return std::nullopt;
    // Tests presence alone: an empty string counts as found here, though BridgeConfiguration's
    // constructor would stop on it.
    auto value = [&](std::string_view key) -> std::optional<std::string> {
        auto found = values->find(std::string(key));
        if (found == values->end())
            return std::nullopt;
        return found->second;
    };
    auto appGroup = value(appGroupKey);
    auto serviceBundleID = value(serviceBundleIDKey);
    if (!appGroup || !serviceBundleID)
        return std::nullopt;
    // A missing team stays an absent optional.
    return BridgeConfigurationFile { std::move(*appGroup), std::move(*serviceBundleID), value(teamIDKey) };
}

} // namespace kestrow
