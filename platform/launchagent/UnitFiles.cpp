#include "platform/launchagent/UnitFiles.hpp"

#include "platform/ipc/ServiceSocketPath.hpp"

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

std::expected<UnitFiles, std::string> makeUnitFiles(const AgentPropertyList& agent, const std::filesystem::path& bundle)
{
    if (!bundle.is_absolute())
        return std::unexpected("The app bundle's path is not absolute.");
    auto exec = quoteExecutable((bundle / "Contents" / agent.bundleProgram).string());
    if (!exec)
        return std::unexpected(exec.error());
    // The manager's %t is /run/user/<uid>: the socket path must fit a Unix socket address under
    // the longest of those.
    std::string inRuntime = "/" + agent.serviceName + "/" + std::string(ipc::serviceSocketName);
    if (std::string_view("/run/user/4294967295").size() + inRuntime.size() >= sizeof(sockaddr_un::sun_path))
        return std::unexpected("The service name " + agent.serviceName + " is too long for the socket of a user unit.");
    auto listen = escapeSpecifiers(inRuntime);
    if (!listen)
        return std::unexpected(listen.error());

    // The label's alphabet (AgentPropertyList) holds no character that systemd would interpret.
    UnitFiles units;
    units.socketUnitName = agent.label + ".socket";
    units.serviceUnitName = agent.label + ".service";
    units.socketUnit = "# Kestrow's launch agent " + agent.label + ": listens for the service " + agent.serviceName + ".\n"
        "[Unit]\n"
        "Description=Kestrow service socket (" + agent.label + ")\n"
        "\n"
        "[Socket]\n"
        "ListenStream=%t" + *listen + "\n"
        "SocketMode=0600\n"
        "DirectoryMode=0700\n"
        "Service=" + units.serviceUnitName + "\n"
        "\n"
        "[Install]\n"
        "WantedBy=sockets.target\n";
    units.serviceUnit = "# Kestrow's launch agent " + agent.label + ": started by " + units.socketUnitName + " on the first connection.\n"
        "[Unit]\n"
        "Description=Kestrow service (" + agent.label + ")\n"
        "Requires=" + units.socketUnitName + "\n"
        "After=" + units.socketUnitName + "\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "Environment=XDG_RUNTIME_DIR=%t\n"
        "ExecStart=" + *exec + "\n";
    return units;
}

} // namespace kestrow::launchagent
