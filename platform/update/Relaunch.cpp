#include "platform/update/Relaunch.hpp"

#include "platform/update/UpdaterConfiguration.hpp"

#include <spawn.h>

extern char** environ;

namespace kestrow::update {

std::expected<void, std::string> relaunchBundle(const std::filesystem::path& bundle, const std::vector<std::string>& arguments)
{
    auto executable = UpdaterConfiguration::infoString(bundle, "CFBundleExecutable");
    if (executable.empty() || executable.find('/') != std::string::npos)
        return std::unexpected("The app's Info.plist names no program.");
    std::string program = (bundle / "Contents/MacOS" / executable).string();
    std::vector<std::string> words { program };
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return std::unexpected("The app could not be started again.");
    return {};
}

} // namespace kestrow::update
