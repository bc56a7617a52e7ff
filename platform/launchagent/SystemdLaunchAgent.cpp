/*
 * Turns the bundle's agent property list into a socket unit and a service unit in the user's
 * systemd directory, and tells whether they are in place. Both status() and registration work out
 * a fresh Plan from the bundle and the environment, so units written for another bundle path no
 * longer match. Registration writes the service unit, the socket unit and the enabling link in
 * that order, then has a reachable user manager load and start the socket. status() judges by the
 * files and the link alone, not by asking SystemctlUserManager.
 */
#include "platform/launchagent/SystemdLaunchAgent.hpp"

#include "platform/ipc/ServiceSocketPath.hpp"
#include "platform/launchagent/SystemctlUserManager.hpp"
#include "platform/launchagent/UnitFiles.hpp"
#include "platform/system/System.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace kestrow::launchagent {

namespace {

constexpr size_t maxUnitBytes = 64 * 1024;

// Gives nothing for a file that is absent, not regular, over the bound or unreadable. An empty
// optional never equals a string, so status() treats all of these as a unit that does not match.
std::optional<std::string> readSmallFile(const std::filesystem::path& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) > maxUnitBytes || error)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in)
        return std::nullopt;
    return text.str();
}

std::expected<void, std::string> writeUnit(const std::filesystem::path& path, const std::string& text)
{
    auto written = system::replaceFileAtomically(path.string(), std::as_bytes(std::span(text)), 0644);
    if (!written)
        return std::unexpected("Could not write " + path.string() + " (" + written.error().message() + ").");
    return {};
}

} // namespace

// Everything registration would write, derived from the bundle and the environment now.
struct SystemdLaunchAgent::Plan {
    std::filesystem::path unitDirectory;
    UnitFiles units;
    std::filesystem::path socketUnitPath() const { return unitDirectory / units.socketUnitName; }
    std::filesystem::path serviceUnitPath() const { return unitDirectory / units.serviceUnitName; }
    // A link in this directory is how systemd records that a socket unit is enabled:
    // sockets.target pulls in whatever is linked there.
    std::filesystem::path wantsLink() const { return unitDirectory / "sockets.target.wants" / units.socketUnitName; }
};

std::shared_ptr<SystemdLaunchAgent> SystemdLaunchAgent::agentService(const std::filesystem::path& bundle, const std::string& plistName)
{
    // Made absolute at once, since the program's path in the units derives from it and must not
    // depend on the working directory at the time of a later call.
    return std::make_shared<SystemdLaunchAgent>(ConstructionKey(), std::filesystem::absolute(bundle), plistName);
}

std::optional<std::filesystem::path> SystemdLaunchAgent::unitDirectory()
{
    auto config = system::configDirectory();
    if (!config)
        return std::nullopt;
    return std::filesystem::path(*config) / "systemd" / "user";
}

std::expected<SystemdLaunchAgent::Plan, std::string> SystemdLaunchAgent::plan() const
{
    auto contents = m_bundle / "Contents";
    auto agent = AgentPropertyList::read(contents / AgentPropertyList::directory / m_plistName);
    if (!agent)
        return std::unexpected(agent.error().description);
    auto directory = unitDirectory();
    if (!directory)
        return std::unexpected("There is no configuration directory (HOME is not set).");
    auto socketPath = ipc::serviceSocketPath(agent->serviceName);
    if (!socketPath)
        return std::unexpected("The runtime directory cannot be used (" + socketPath.error().message() + ").");
    // The user manager's %t is the session's XDG_RUNTIME_DIR; without one, the socket lies in our
    // private fallback, which only its full path names.
    std::optional<std::string> sessionRuntime;
    // The variable only decides whether there is a session directory; its value is taken from
    // system::runtimeDirectory(). Unset and empty count alike and leave sessionRuntime without a
    // value.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        sessionRuntime = system::runtimeDirectory().value_or("");
    auto units = makeUnitFiles(*agent, contents / agent->bundleProgram, *socketPath, sessionRuntime);
    if (!units)
        return std::unexpected(units.error());
    return Plan { std::move(*directory), std::move(*units) };
}

AgentStatus SystemdLaunchAgent::status()
{
    // Read here ahead of plan(), which reads it again, so that a bad property list gives notFound
    // while any other reason for having no plan gives notRegistered.
    auto agent = AgentPropertyList::read(m_bundle / "Contents" / AgentPropertyList::directory / m_plistName);
    if (!agent)
        return AgentStatus::notFound;
    auto planned = plan();
    if (!planned)
        return AgentStatus::notRegistered;
    // The text must match to the byte. A unit edited by hand, or left from a bundle that has since
    // moved, therefore reads as not registered, and registering again replaces it.
    if (readSmallFile(planned->socketUnitPath()) != planned->units.socketUnit
        || readSmallFile(planned->serviceUnitPath()) != planned->units.serviceUnit)
        return AgentStatus::notRegistered;
    std::error_code error;
    // Tests for the link itself without following it. Correct units without the link, as after
    // "systemctl --user disable", give requiresApproval.
    if (std::filesystem::is_symlink(planned->wantsLink(), error))
        return AgentStatus::enabled;
    return AgentStatus::requiresApproval;
}

std::expected<void, std::string> SystemdLaunchAgent::registerAndReturnError()
{
    auto planned = plan();
    if (!planned)
        return std::unexpected(planned.error());
    // The wants directory lies inside the unit directory, so once it exists there is also a place
    // for the two units.
    auto wants = planned->wantsLink().parent_path();
    if (auto made = system::makeDirectories(wants.string(), 0755); !made)
        return std::unexpected("Could not make " + wants.string() + " (" + made.error().message() + ").");
    // The service unit first: a socket unit that is already enabled must never point at nothing.
    if (auto written = writeUnit(planned->serviceUnitPath(), planned->units.serviceUnit); !written)
        return written;
    if (auto written = writeUnit(planned->socketUnitPath(), planned->units.socketUnit); !written)
        return written;
    std::error_code error;
    if (!std::filesystem::is_symlink(planned->wantsLink(), error)) {
        // EEXIST is accepted because another process may have made the link since the check above.
        if (::symlink(planned->socketUnitPath().c_str(), planned->wantsLink().c_str()) < 0 && errno != EEXIST)
            return std::unexpected("Could not enable " + planned->units.socketUnitName + " (" + Error::fromErrno("symlink").message() + ").");
    }
    // Without a reachable manager, registration still succeeds with the files in place; a manager
    // started later reads them by itself.
    if (SystemctlUserManager::isReachable()) {
        // The reload has to come first, as a running manager does not otherwise know of new or
        // changed unit files. Only the socket is started; the service is left to be activated
        // through it.
        if (!SystemctlUserManager::daemonReload() || !SystemctlUserManager::startUnit(planned->units.socketUnitName))
            return std::unexpected("The user service manager did not start " + planned->units.socketUnitName + ".");
    }
    return {};
}

} // namespace kestrow::launchagent
