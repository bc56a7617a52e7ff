/*
 * Turns a bundle path into a running program: the executable's name is read from the Info.plist,
 * checked, then spawned from an absolute folder. Success means only that the spawn succeeded.
 */
#include "platform/update/Relaunch.hpp"

#include "platform/plist/InfoPropertyList.hpp"
#include "platform/system/Spawn.hpp"

namespace kestrow::update {

std::expected<void, std::string> relaunchBundle(const std::filesystem::path& bundle, const std::vector<std::string>& arguments)
{
    auto executable = plist::InfoPropertyList::readString(bundle, plist::InfoPropertyList::bundleExecutableKey)
                          .value_or(std::string());
    // An unreadable plist or absent key arrives here as an empty name.
    if (!system::isSafeFileName(executable))
        return std::unexpected("The app's Info.plist names no program.");
    std::error_code error;
    // Made absolute so that the program's location no longer depends on the working directory.
    auto directory = std::filesystem::absolute(bundle / "Contents/MacOS", error);
    if (error || !system::spawn({ directory, executable }, arguments, system::SpawnMode::detached))
        return std::unexpected("The app could not be started again.");
    return {};
}

} // namespace kestrow::update
