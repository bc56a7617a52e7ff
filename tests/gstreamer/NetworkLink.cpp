#include "tests/gstreamer/NetworkLink.hpp"

#include "platform/system/System.hpp"
#include "platform/system/testing/ChildProcess.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrow::testing {

namespace {

constexpr std::string_view namespacePrefix = "kestrow-";

std::string joined(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const auto& argument : arguments)
        text += (text.empty() ? "" : " ") + argument;
    return text;
}

// Runs ip with these arguments to its end; what went wrong, if anything.
std::optional<std::string> ip(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), KESTROW_IP_PROGRAM);
    auto child = ChildProcess::spawn(arguments);
    if (!child)
        return "cannot start " + arguments.front();
    auto status = child->waitForExit(std::chrono::seconds(30));
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        return std::nullopt;
    return joined(arguments) + ": " + child->errorOutput();
}

// The transmitted bytes of an interface in a /proc/net/dev table: the ninth number after its name.
std::optional<uint64_t> transmittedBytes(std::istream& table, const std::string& interface)
{
    std::string line;
    while (std::getline(table, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::istringstream name(line.substr(0, colon));
        std::string found;
        if (!(name >> found) || found != interface)
            continue;
        std::istringstream counters(line.substr(colon + 1));
        uint64_t value = 0;
        for (int i = 0; i < 9; ++i)
            if (!(counters >> value))
                return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// A run that was killed before it could clean up leaves its namespaces behind, named after its
// pid: those of a process that is gone are removed. (One whose pid is alive again is left alone.)
void removeNamespacesOfEndedRuns()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        std::string name = entry.path().filename();
        if (!name.starts_with(namespacePrefix))
            continue;
        pid_t pid = 0;
        auto digits = name.substr(namespacePrefix.size());
        if (std::sscanf(digits.c_str(), "%d-", &pid) == 1 && pid > 0 && ::kill(pid, 0) < 0 && errno == ESRCH)
            (void)ip({ "netns", "delete", name });
    }
}

} // namespace

NetworkLink::NetworkLink(ConstructionKey, End near, End far, uint32_t mtu)
    : m_near(std::move(near))
    , m_far(std::move(far))
    , m_mtu(mtu)
{
}

NetworkLink::~NetworkLink()
{
    // Deleting a namespace deletes its end of the veth pair, and the pair with it.
    for (const End* end : { &m_near, &m_far })
        if (!end->namespaceName.empty())
            (void)ip({ "netns", "delete", end->namespaceName });
}

std::unique_ptr<NetworkLink> NetworkLink::loopback()
{
    return std::make_unique<NetworkLink>(ConstructionKey(), End { "", "lo", "127.0.0.1" }, End { "", "lo", "127.0.0.1" }, 65536);
}

std::expected<std::unique_ptr<NetworkLink>, std::string> NetworkLink::namespaces(uint32_t mtu)
{
    if (::geteuid() != 0)
        return std::unexpected("network namespaces and veth pairs are root's to make");
    // Names of this run's own: the pid tells runs apart, the random part a pid used again after a
    // run that was killed before it could clean up.
    std::random_device random;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%06x", unsigned(random()) & 0xffffff);
    std::string prefix = std::string(namespacePrefix) + std::to_string(::getpid()) + "-" + tag;
    removeNamespacesOfEndedRuns();
    auto link = std::make_unique<NetworkLink>(ConstructionKey(), End { "", std::string("kn") + tag, "192.0.2.1" },
        End { "", std::string("kf") + tag, "192.0.2.2" }, mtu);
    // A namespace is named in the link once it exists, so that the link deletes what it made.
    for (auto [end, name] : { std::pair { &link->m_near, prefix + "-near" }, std::pair { &link->m_far, prefix + "-far" } }) {
        if (auto failed = ip({ "netns", "add", name }))
            return std::unexpected("cannot make a network namespace here: " + *failed);
        end->namespaceName = name;
    }
    std::vector<std::vector<std::string>> steps {
        { "link", "add", link->m_near.interface, "netns", link->m_near.namespaceName, "type", "veth", "peer", "name",
            link->m_far.interface, "netns", link->m_far.namespaceName },
    };
    for (const End* end : { &link->m_near, &link->m_far }) {
        steps.push_back({ "-n", end->namespaceName, "address", "add", end->address + "/24", "dev", end->interface });
        steps.push_back({ "-n", end->namespaceName, "link", "set", end->interface, "mtu", std::to_string(mtu), "up" });
        steps.push_back({ "-n", end->namespaceName, "link", "set", "lo", "up" });
    }
    for (const auto& step : steps)
        if (auto failed = ip(step))
            return std::unexpected("cannot join the network namespaces: " + *failed);
    return link;
}

std::vector<std::string> NetworkLink::on(Side side, std::vector<std::string> command) const
{
    const End& chosen = end(side);
    if (chosen.namespaceName.empty())
        return command;
    command.insert(command.begin(), { KESTROW_NSENTER_PROGRAM, "--net=/run/netns/" + chosen.namespaceName });
    return command;
}

std::string NetworkLink::address(Side side) const
{
    return end(side).address;
}

std::optional<uint16_t> NetworkLink::freeUdpPort() const
{
    if (!m_near.namespaceName.empty())
        return 5004;
    auto socket = system::socket(AF_INET, SOCK_DGRAM, 0);
    if (!socket)
        return std::nullopt;
    sockaddr_in address { .sin_family = AF_INET, .sin_port = 0, .sin_addr = { htonl(INADDR_ANY) }, .sin_zero = {} };
    socklen_t length = sizeof address;
    if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0
        || ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return std::nullopt;
    return ntohs(address.sin_port);
}

std::optional<uint64_t> NetworkLink::bytesSent(Side side) const
{
    const End& chosen = end(side);
    if (chosen.namespaceName.empty()) {
        std::ifstream table("/proc/self/net/dev");
        return transmittedBytes(table, chosen.interface);
    }
    // A thread of its own enters the namespace (setns moves only the calling thread), and its
    // /proc view of the network is that namespace's.
    std::optional<uint64_t> bytes;
    std::thread reader([&] {
        auto handle = system::open("/run/netns/" + chosen.namespaceName, O_RDONLY);
        if (!handle || ::setns(handle->get(), CLONE_NEWNET) < 0)
            return;
        std::ifstream table("/proc/thread-self/net/dev");
        bytes = transmittedBytes(table, chosen.interface);
    });
    reader.join();
    return bytes;
}

std::string NetworkLink::description() const
{
    if (m_near.namespaceName.empty())
        return "loopback";
    return "veth, MTU " + std::to_string(m_mtu);
}

bool NetworkLink::udpPortBound(pid_t pid, uint16_t port)
{
    for (const char* table : { "udp", "udp6" }) {
        std::ifstream sockets("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(sockets, line); // the header
        while (std::getline(sockets, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            if (!(fields >> slot >> local))
                continue;
            auto colon = local.rfind(':');
            if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

} // namespace kestrow::testing
