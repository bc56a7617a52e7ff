#include "platform/launchagent/SystemctlUserManager.hpp"

#include "platform/system/LocalSocketAddress.hpp"
#include "platform/system/Spawn.hpp"
#include "platform/system/System.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <vector>

namespace kestrow::launchagent {

namespace {

bool runSystemctl(std::vector<std::string> arguments)
{
    auto runtime = system::sessionRuntimeDirectory();
    if (!runtime)
        return false;
    // systemctl finds the user manager through XDG_RUNTIME_DIR, which a process outside a login
    // session may lack although the manager runs: it is given the directory that was found.
    arguments.insert(arguments.begin(), { "XDG_RUNTIME_DIR=" + *runtime, "systemctl", "--user", "--quiet" });
    auto ended = system::spawn({ {}, "env" }, arguments, system::SpawnMode::waitForExit);
    return ended && *ended && WIFEXITED(**ended) && WEXITSTATUS(**ended) == 0;
}

} // namespace

bool SystemctlUserManager::isReachable()
{
    // The manager's own socket, which systemctl --user talks to: reachable when something accepts
    // there (or would, once its backlog drains). A socket file left by a manager that has gone
    // refuses the connection.
    auto runtime = system::sessionRuntimeDirectory();
    if (!runtime)
        return false;
    auto address = system::LocalSocketAddress::inDirectory(*runtime + "/systemd", "private");
    auto probe = system::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (!address || !probe)
        return false;
    auto connected = address->connect(probe->get());
    return connected || connected.error().code == EAGAIN;
}

bool SystemctlUserManager::daemonReload()
{
    return runSystemctl({ "daemon-reload" });
}

bool SystemctlUserManager::startUnit(const std::string& unitName)
{
    return runSystemctl({ "start", "--", unitName });
}

} // namespace kestrow::launchagent
