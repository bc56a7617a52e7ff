#pragma once

// The two systemd user units that stand for a launch agent: <label>.socket listens on the service's
// socket and starts <label>.service, which runs the bundle's service executable, on the first
// connection. The socket unit is the one that is enabled (WantedBy=sockets.target).
//
// These texts are the one source of the units: the app writes them for its own bundle, and the
// build makes the ones the package ships from them for the installed bundle (kestrow-unit-files,
// platform/launchagent/CMakeLists.txt), so that the app knows a shipped unit for its bundle by
// its text. They depend on nothing but the agent and the bundle's path, never on the environment
// of the process that makes them: the socket is named with systemd's %t, the runtime directory of
// the user manager, which is the session's XDG_RUNTIME_DIR where the clients look for it
// (ipc/ServiceSocketPath.hpp), and the service is given the same directory as XDG_RUNTIME_DIR.
//
// Values that reach a unit file are escaped by systemd's own rules, never pasted: '%' becomes "%%"
// (specifiers), the executable is one double-quoted word, and ExecStart runs it directly, with no
// shell. A value that holds a control character (a newline would start a new directive), or a
// service name too long for a Unix socket under /run/user/<uid>, is refused. Plain functions; any
// thread.

#include "platform/launchagent/AgentPropertyList.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrow::launchagent {

struct UnitFiles {
    std::string socketUnitName;
    std::string serviceUnitName;
    std::string socketUnit;
    std::string serviceUnit;
};

// The units for the agent of the bundle at `bundle` (absolute; the folder that holds Contents/),
// whose service is Contents/<BundleProgram>. On failure, a sentence for the user.
std::expected<UnitFiles, std::string> makeUnitFiles(const AgentPropertyList& agent, const std::filesystem::path& bundle);

// "%" doubled; absent when the text holds a control character.
std::expected<std::string, std::string> escapeSpecifiers(std::string_view text);
// The executable of ExecStart: double-quoted (blanks stay inside the one word) with '%' doubled.
// '$' needs nothing: systemd expands variables in arguments, never in the executable's name. A
// quote or a backslash is refused, since systemd will not run such a name at all.
std::expected<std::string, std::string> quoteExecutable(std::string_view path);

} // namespace kestrow::launchagent
