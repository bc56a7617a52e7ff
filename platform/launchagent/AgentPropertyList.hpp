#pragma once

// The launch-agent property list of the bundle ("KestrowAgent.plist" in
// Contents/Library/LaunchAgents/), in the form this system gives it on Linux:
//
//   Label          string      the unit name without its suffix: letters, digits, '.', '-', '_'
//   BundleProgram  string      the service executable, relative to Contents ("Helpers/KestrowService")
//   MachServices   dictionary  exactly one key, the service name to listen on (value true)
//
// Everything here comes from a file that could have been edited, and ends up in systemd units, so
// each value is checked before anything is built from it: a label or service name outside its
// alphabet, a program path that is absolute, holds "." or ".." or an empty component, or any control
// character, makes the list invalid. Extra keys are ignored. A plain value; any thread.

#include <expected>
#include <filesystem>
#include <string>

namespace kestrow::launchagent {

struct AgentPropertyList {
    static constexpr const char* fileName = "KestrowAgent.plist";
    static constexpr const char* directory = "Library/LaunchAgents";

    std::string label;
    std::string serviceName;
    std::filesystem::path bundleProgram;

    enum class Problem { missing, invalid };
    struct ReadError {
        Problem problem;
        std::string description;
    };

    static std::expected<AgentPropertyList, ReadError> read(const std::filesystem::path& path);
};

} // namespace kestrow::launchagent
