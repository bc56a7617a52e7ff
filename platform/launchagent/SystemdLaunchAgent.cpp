#include "platform/launchagent/SystemdLaunchAgent.hpp"

#include "platform/launchagent/SystemctlUserManager.hpp"
#include "platform/launchagent/UnitFiles.hpp"
#include "platform/launchagent/UnitSearchPath.hpp"
#include "platform/system/BoundedFile.hpp"
#include "platform/system/System.hpp"

#include <algorithm>
#include <unistd.h>

namespace kestrow::launchagent {

namespace {

namespace fs = std::filesystem;

constexpr size_t maxUnitBytes = 64 * 1024;
constexpr const char* socketsTarget = "sockets.target";

// Whether the file is a regular one (or a link to one) of at most maxUnitBytes that holds text.
bool holds(const std::optional<fs::path>& file, const std::string& text)
{
    if (!file)
        return false;
    auto contents = system::readBoundedFile(*file, maxUnitBytes);
    return contents && std::ranges::equal(*contents, std::as_bytes(std::span(text)));
}

std::expected<void, std::string> writeUnit(const fs::path& path, const std::string& text)
{
    auto written = system::replaceFileAtomically(path.string(), std::as_bytes(std::span(text)), 0644);
    if (!written)
        return std::unexpected("Could not write " + path.string() + " (" + written.error().message() + ").");
    return {};
}

} // namespace

// Everything registration would make, derived from the bundle and the environment now.
struct SystemdLaunchAgent::Plan {
    UnitSearchPath search;
    UnitFiles units;
};

std::shared_ptr<SystemdLaunchAgent> SystemdLaunchAgent::agentService(const fs::path& bundle, const std::string& plistName)
{
    return std::make_shared<SystemdLaunchAgent>(ConstructionKey(), fs::absolute(bundle), plistName);
}

std::expected<SystemdLaunchAgent::Plan, std::string> SystemdLaunchAgent::plan() const
{
    auto agent = AgentPropertyList::read(m_bundle / "Contents" / AgentPropertyList::directory / m_plistName);
    if (!agent)
        return std::unexpected(agent.error().description);
    auto units = makeUnitFiles(*agent, m_bundle);
    if (!units)
        return std::unexpected(units.error());
    return Plan { UnitSearchPath::ofUser(), std::move(*units) };
}

AgentStatus SystemdLaunchAgent::status()
{
    auto agent = AgentPropertyList::read(m_bundle / "Contents" / AgentPropertyList::directory / m_plistName);
    if (!agent)
        return AgentStatus::notFound;
    auto planned = plan();
    if (!planned)
        return AgentStatus::notRegistered;
    const auto& [search, units] = *planned;
    auto socket = search.find(units.socketUnitName);
    auto service = search.find(units.serviceUnitName);
    if ((socket && UnitSearchPath::isMask(*socket)) || (service && UnitSearchPath::isMask(*service)))
        return AgentStatus::requiresApproval;
    if (!holds(socket, units.socketUnit) || !holds(service, units.serviceUnit))
        return AgentStatus::notRegistered;
    if (search.isWantedBy(socketsTarget, units.socketUnitName))
        return AgentStatus::enabled;
    // Units of ours that the user's folder holds were enabled when they were written there, so
    // the user disabled them since. Shipped ones may never have been enabled for this user.
    if (search.userFolder() && socket->parent_path() == *search.userFolder())
        return AgentStatus::requiresApproval;
    return AgentStatus::notRegistered;
}

std::expected<void, std::string> SystemdLaunchAgent::registerAndReturnError()
{
    auto planned = plan();
    if (!planned)
        return std::unexpected(planned.error());
    const auto& [search, units] = *planned;
    if (!search.userFolder())
        return std::unexpected("There is no configuration directory (HOME is not set).");
    const auto& folder = *search.userFolder();
    auto wants = folder / (std::string(socketsTarget) + ".wants");
    if (auto made = system::makeDirectories(wants.string(), 0755); !made)
        return std::unexpected("Could not make " + wants.string() + " (" + made.error().message() + ").");

    // The unit file the manager is to load for each name. The service unit first: a socket unit
    // that is already enabled must never point at nothing.
    fs::path socketFile;
    for (auto [name, text] : { std::pair(&units.serviceUnitName, &units.serviceUnit), std::pair(&units.socketUnitName, &units.socketUnit) }) {
        auto loaded = search.find(*name);
        if (loaded && UnitSearchPath::isMask(*loaded))
            return std::unexpected(*name + " is masked; systemctl --user unmask " + *name + " turns it on again.");
        fs::path file = folder / *name;
        if (holds(loaded, *text)) {
            file = *loaded;
        } else if (auto shipped = search.findBelowUserFolder(*name); holds(shipped, *text) && loaded == folder / *name) {
            // The system ships this very unit, and an older file of the user's folder hides it:
            // that file goes, rather than a second copy of the shipped one taking its place.
            if (::unlink(loaded->c_str()) < 0 && errno != ENOENT)
                return std::unexpected("Could not remove " + loaded->string() + " (" + Error::fromErrno("unlink").message() + ").");
            file = *shipped;
        } else if (auto written = writeUnit(file, *text); !written) {
            return written;
        }
        if (name == &units.socketUnitName)
            socketFile = file;
    }

    // Enabled as `systemctl --user enable` does it; a link of ours that points elsewhere (at a
    // file removed above) is pointed at the unit again.
    auto link = wants / units.socketUnitName;
    std::error_code error;
    bool linked = fs::is_symlink(link, error) && fs::read_symlink(link, error) == socketFile;
    if (!linked && (fs::is_symlink(link, error) || !search.isWantedBy(socketsTarget, units.socketUnitName))) {
        ::unlink(link.c_str());
        if (::symlink(socketFile.c_str(), link.c_str()) < 0)
            return std::unexpected("Could not enable " + units.socketUnitName + " (" + Error::fromErrno("symlink").message() + ").");
    }
    if (SystemctlUserManager::isReachable()) {
        if (!SystemctlUserManager::daemonReload() || !SystemctlUserManager::startUnit(units.socketUnitName))
            return std::unexpected("The user service manager did not start " + units.socketUnitName + ".");
    }
    return {};
}

bool SystemdLaunchAgent::serviceManagerReachable()
{
    return SystemctlUserManager::isReachable();
}

} // namespace kestrow::launchagent
