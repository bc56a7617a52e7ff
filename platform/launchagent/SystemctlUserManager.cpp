#include "platform/launchagent/SystemctlUserManager.hpp"

#include "platform/system/Spawn.hpp"
#include "platform/system/System.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kestrow::launchagent {

namespace {

bool runSystemctl(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), { "--user", "--quiet" });
    auto ended = system::spawn({ {}, "systemctl" }, arguments, system::SpawnMode::waitForExit);
    return ended && *ended && WIFEXITED(**ended) && WEXITSTATUS(**ended) == 0;
}

} // namespace

bool SystemctlUserManager::isReachable()
{
    // Without a runtime directory there is no user manager to talk to, and systemctl would only
    // print why.
    auto runtime = system::runtimeDirectory();
    if (!runtime || ::access((*runtime + "/systemd/private").c_str(), F_OK) != 0)
        return false;
    return runSystemctl({ "show-environment" });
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
