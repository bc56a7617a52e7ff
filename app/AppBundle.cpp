/*
 * Finds the app's bundle through the kernel's link to the running program and reads its
 * identifier, falling back to a fixed one.
 */
#include "app/AppBundle.hpp"

#include "platform/defaults/UserDefaults.hpp"
#include "platform/plist/InfoPropertyList.hpp"

std::filesystem::path mainBundle()
{
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // When the link cannot be read the path is empty, and so is the result.
    return executable.parent_path().parent_path().parent_path();
}

std::string bundleIdentifier(const std::filesystem::path& bundle)
{
    using kestrow::plist::InfoPropertyList;
    auto identifier = InfoPropertyList::readString(bundle, InfoPropertyList::bundleIdentifierKey);
    if (!identifier || !kestrow::defaults::UserDefaults::isValidDomain(*identifier))
        return "org.kestrow.Kestrow";
    return *identifier;
}
