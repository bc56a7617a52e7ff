/*
 * Turns a bundle path into a running program in three steps, name lookup, absolute folder, spawn,
 * where the first failure returns its error and nothing is started.
 */
#include "KestrowService/ApplicationOpener.hpp"

#include "platform/plist/InfoPropertyList.hpp"
#include "platform/system/Spawn.hpp"

#include <cerrno>

namespace kestrow {

std::expected<void, Error> openApplication(const std::filesystem::path& appURL, const std::vector<std::string>& arguments)
{
    auto executableName = plist::InfoPropertyList::readString(appURL, plist::InfoPropertyList::bundleExecutableKey);
    // Whatever kept the name from being read, the caller sees ENOENT.
    if (!executableName)
        return std::unexpected(Error::withCode("CFBundleExecutable", ENOENT));
    std::error_code error;
    // Relative bundle paths resolve against the current directory: X.app under /opt gives
    // /opt/X.app/Contents/MacOS. Existence isn't checked here.
    auto directory = std::filesystem::absolute(appURL / "Contents" / "MacOS", error);
    if (error)
        return std::unexpected(Error::withCode("CFBundleExecutable", error.value()));
    auto started = system::spawn({ directory, *executableName }, arguments, system::SpawnMode::detached);
    if (!started)
        return std::unexpected(started.error());
    return {};
}

} // namespace kestrow
