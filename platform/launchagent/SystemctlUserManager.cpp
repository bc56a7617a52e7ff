#include "platform/launchagent/SystemctlUserManager.hpp"

#include "platform/system/System.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace kestrow::launchagent {

namespace {

bool runSystemctl(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), { "systemctl", "--user", "--quiet" });
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    if (system::retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
