/*
 * Turns a launch agent's label, service name, executable path and socket path into the names and
 * text of its socket and service units. makeUnitFiles refuses values a unit could not carry,
 * passes the rest through escapeSpecifiers or quoteExecutable, and only then joins the text.
 * Nothing touches the disk or the environment, and the text depends on the arguments alone, so
 * equal input gives identical units. Failures come back as sentences.
 */
#include "platform/launchagent/UnitFiles.hpp"

#include <sys/un.h>

namespace kestrow::launchagent {

namespace {

bool hasControlCharacter(std::string_view text)
{
    // The bytes are read as unsigned because a UTF-8 byte of 0x80 or above would be negative in a
    // signed char and count as below 0x20.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

} // namespace

std::expected<std::string, std::string> escapeSpecifiers(std::string_view text)
{
    if (hasControlCharacter(text))
        return std::unexpected("The path holds a control character.");
    std::string escaped;
    for (char c : text) {
        escaped += c;
        if (c == '%')
            escaped += '%';
    }
    return escaped;
}

std::expected<std::string, std::string> quoteExecutable(std::string_view path)
{
    if (hasControlCharacter(path))
        return std::unexpected("The path holds a control character.");
    // systemd refuses to run an executable whose name holds a quote or a backslash, however it is
    // escaped; say so now rather than write a unit that never starts.
    if (path.find_first_of("\\\"'") != std::string_view::npos)
        return std::unexpected("The app's path holds a quote or a backslash, which the user service manager cannot run. Move the app to another folder.");
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The longest socket path accepted is one byte shorter than sun_path, which leaves room for the
// terminating NUL.
std::expected<UnitFiles, std::string> makeUnitFiles(const AgentPropertyList& agent,
    const std::filesystem::path& executable, const std::string& socketPath,
    const std::optional<std::string>& sessionRuntimeDirectory)
{
    if (!executable.is_absolute())
        return std::unexpected("The service executable's path is not absolute.");
    // Backslashes and surrounding blanks would be read differently by systemd in ListenStream.
    if (socketPath.empty() || socketPath.front() != '/' || socketPath.size() >= sizeof(sockaddr_un::sun_path)
        || socketPath.find('\\') != std::string::npos || socketPath.back() == ' ')
        return std::unexpected("The service's socket path cannot be used: " + socketPath);
    auto listen = escapeSpecifiers(socketPath);
    if (!listen)
        return std::unexpected(listen.error());
    // The added slash keeps a mere shared prefix from matching: /run/user/1000 does not contain
    // /run/user/10000/G/socket. An empty directory is skipped because its prefix would be a bare
    // slash, which starts every absolute path.
    if (sessionRuntimeDirectory && !sessionRuntimeDirectory->empty()
        && socketPath.starts_with(*sessionRuntimeDirectory + "/")) {
        // The rest keeps its leading slash: /run/user/1000/G/socket becomes /G/socket here and
        // %t/G/socket below. The %t is put in front after escaping, since escaping it would double
        // its percent sign.
        auto inside = escapeSpecifiers(std::string_view(socketPath).substr(sessionRuntimeDirectory->size()));
        if (!inside)
            return std::unexpected(inside.error());
        listen = "%t" + *inside;
    }
    auto exec = quoteExecutable(executable.string());
    if (!exec)
        return std::unexpected(exec.error());

    // The label's alphabet (AgentPropertyList) holds no character that systemd would interpret.
    UnitFiles units;
    units.socketUnitName = agent.label + ".socket";
    units.serviceUnitName = agent.label + ".service";
    units.socketUnit = "# Written by Kestrow. Listens for the service " + agent.serviceName + ".\n"
        "[Unit]\n"
        "Description=Kestrow service socket (" + agent.label + ")\n"
        "\n"
        "[Socket]\n"
        "ListenStream=" + *listen + "\n"
        "SocketMode=0600\n"
        "DirectoryMode=0700\n"
        "Service=" + units.serviceUnitName + "\n"
        "\n"
        "[Install]\n"
        "WantedBy=sockets.target\n";
    // Requires and After make systemd bring up the socket first even when the service is started
    // by hand.
    units.serviceUnit = "# Written by Kestrow. Started by " + units.socketUnitName + " on the first connection.\n"
        "[Unit]\n"
        "Description=Kestrow service (" + agent.label + ")\n"
        "Requires=" + units.socketUnitName + "\n"
        "After=" + units.socketUnitName + "\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart=" + *exec + "\n";
    return units;
}

} // namespace kestrow::launchagent
