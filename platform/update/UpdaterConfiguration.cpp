#include "platform/update/UpdaterConfiguration.hpp"

#include "platform/plist/InfoPropertyList.hpp"
#include "platform/update/Appcast.hpp"

namespace kestrow::update {

UpdaterConfiguration UpdaterConfiguration::fromBundle(const std::filesystem::path& bundle)
{
    // One read for every key, so that the feed, the key and the build are of one version of the file.
    auto info = plist::InfoPropertyList::read(bundle);
    auto text = [&](const char* key) {
        if (!info)
            return std::string();
        return info->string(key).value_or(std::string());
    };
    return UpdaterConfiguration { bundle, text(feedURLKey), text(publicKeyKey),
        parseBuildNumber(text(plist::InfoPropertyList::bundleVersionKey)) };
}

} // namespace kestrow::update
