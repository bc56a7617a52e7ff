#pragma once

// The two systemd user units that stand for a launch agent: <label>.socket listens on the service's
// socket and starts <label>.service, which runs the bundle's service executable, on the first
// connection. The socket unit is the one that is enabled (WantedBy=sockets.target).
//
// Values that reach a unit file are escaped by systemd's own rules, never pasted: '%' becomes "%%"
// (specifiers), the executable is one double-quoted word, and ExecStart runs it directly, with no
// shell. A value that holds
// a control character (a newline would start a new directive) or a socket path that is not absolute
// or too long for a Unix socket is refused. Plain functions; any thread.

#include "platform/launchagent/AgentPropertyList.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrow::launchagent {

struct UnitFiles {
    std::string socketUnitName;
    std::string serviceUnitName;
    std::string socketUnit;
    std::string serviceUnit;
};

// executable must be absolute. When socketPath lies in sessionRuntimeDirectory (the session's
// XDG_RUNTIME_DIR, which is the user manager's own), the socket unit names it with the specifier
// %t, so the unit listens where the session's clients look whatever the writer's environment;
// a path elsewhere (the private fallback of a process without one) is written out. On failure, a
// sentence for the user.
std::expected<UnitFiles, std::string> makeUnitFiles(const AgentPropertyList& agent,
    const std::filesystem::path& executable, const std::string& socketPath,
    const std::optional<std::string>& sessionRuntimeDirectory = std::nullopt);

// "%" doubled; absent when the text holds a control character.
std::expected<std::string, std::string> escapeSpecifiers(std::string_view text);
// The executable of ExecStart: double-quoted (blanks stay inside the one word) with '%' doubled.
// '$' needs nothing: systemd expands variables in arguments, never in the executable's name. A
// quote or a backslash is refused, since systemd will not run such a name at all.
std::expected<std::string, std::string> quoteExecutable(std::string_view path);

} // namespace kestrow::launchagent
