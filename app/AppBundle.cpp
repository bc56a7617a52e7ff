/*
 * Derives the running app's bundle path and reads the identifier stored in it.
 */
#include "app/AppBundle.hpp"

#include "platform/defaults/UserDefaults.hpp"
#include "platform/update/UpdaterConfiguration.hpp"

std::filesystem::path mainBundle()
{
    std::error_code error;
    // A failed read gives an empty path, whose parents are empty too, instead of an exception.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return executable.parent_path().parent_path().parent_path();
}

std::string bundleIdentifier(const std::filesystem::path& bundle)
{
    auto identifier = kestrow::update::UpdaterConfiguration::infoString(bundle, "CFBundleIdentifier");
    if (!kestrow::defaults::UserDefaults::isValidDomain(identifier))
        return "org.kestrow.Kestrow";
    return identifier;
}
