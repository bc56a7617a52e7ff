/*
 * Parses the bundle's property list and looks up one root entry.
 */
#include "KestrowService/InfoPropertyList.hpp"

#include "platform/plist/PropertyList.hpp"

namespace kestrow {

std::optional<std::string> infoPropertyListString(const std::filesystem::path& appURL, const std::string& key)
{
    auto list = plist::PropertyList::readFile(appURL / "Contents" / "Info.plist", maxInfoPropertyListBytes);
    // The read error is dropped here, so callers cannot tell an unreadable file from a missing
    // key.
    if (!list)
        return std::nullopt;
    auto entry = list->root().get(key);
    return entry ? entry->string() : std::nullopt;
}

} // namespace kestrow
