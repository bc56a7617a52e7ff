/*
 * Builds the updater's configuration from a bundle's Info.plist, reading the file once for each
 * key.
 */
#include "platform/update/UpdaterConfiguration.hpp"

#include "platform/plist/PropertyList.hpp"
#include "platform/update/Appcast.hpp"

namespace kestrow::update {

std::string UpdaterConfiguration::infoString(const std::filesystem::path& bundle, const std::string& key)
{
    auto info = plist::PropertyList::readFile(bundle / "Contents/Info.plist", 1024 * 1024);
    if (!info)
        return {};
    // A missing key and a value of another type both end as an empty optional.
    auto value = info->root().get(key).and_then([](plist::Node node) { return node.string(); });
    return value.value_or(std::string());
}

UpdaterConfiguration UpdaterConfiguration::fromBundle(const std::filesystem::path& bundle)
{
    // Empty text is no build number, so a missing version leaves installedBuild absent.
    auto build = infoString(bundle, "CFBundleVersion");
    return UpdaterConfiguration { bundle, infoString(bundle, feedURLKey), infoString(bundle, publicKeyKey), parseBuildNumber(build) };
}

} // namespace kestrow::update
