// What peers that never pass their check cost the real service: its descriptors and resident
// memory (the highest over the 4 seconds after they connect, less than the time they have for
// their hello) with 1,100 connections that never say hello, and with 64 that announce a 4 MiB
// hello and write as much of it as the service takes. Not a test: it prints RESULT lines.
//
//   kestrow_service_unauthenticated_bench [service program]
//
// The service program defaults to the build's; another build's can be given to compare.

#include "kit/testing/TestUserSession.hpp"
#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/ipc/MessageCodec.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/ChildProcess.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

using namespace kestrow;
using namespace std::chrono_literals;
using kestrow::testing::ChildProcess;

namespace {

const std::string serviceName = std::string(KESTROW_APP_GROUP) + ".kestrow-v1";

struct Figures {
    size_t descriptors = 0;
    long rssKiB = 0;
};

Figures measure(pid_t pid)
{
    Figures figures;
    std::error_code error;
    for (auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && entries != std::filesystem::directory_iterator(); ++entries)
        ++figures.descriptors;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string key; status >> key;) {
        if (key == "VmRSS:")
            status >> figures.rssKiB;
    }
    return figures;
}

// The highest readings over a while: shorter than the time a peer has for its hello, so the
// figures are those of the peers still connected.
Figures peak(pid_t pid, std::chrono::milliseconds during)
{
    Figures highest;
    for (auto end = std::chrono::steady_clock::now() + during; std::chrono::steady_clock::now() < end;) {
        Figures now = measure(pid);
        highest.descriptors = std::max(highest.descriptors, now.descriptors);
        highest.rssKiB = std::max(highest.rssKiB, now.rssKiB);
        std::this_thread::sleep_for(100ms);
    }
    return highest;
}

OwnedFd connectTo(const std::filesystem::path& socket)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    auto made = system::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (!made || ::connect(made->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        return OwnedFd();
    return std::move(*made);
}

void print(const char* name, const Figures& figures)
{
    std::printf("RESULT %s descriptors=%zu rss_kib=%ld\n", name, figures.descriptors, figures.rssKiB);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::string program = argc > 1 ? argv[1] : KESTROW_SERVICE_PROGRAM;
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    kestrow::testing::TestUserSession session(std::filesystem::path(KESTROW_DEV_IDENTITY_DIR) / "ca.pem");
    ::setenv("XDG_DATA_HOME", (session.root() / "data").c_str(), 1);
    auto socket = session.runtimeDirectory() / serviceName / "socket";

    for (const char* scenario : { "silent", "oversized-hello" }) {
        std::error_code ignored;
        std::filesystem::remove(socket, ignored);
        // Started with the usual soft limit of 1,024 descriptors, as a session's service manager does.
        rlimit usual { std::min<rlim_t>(1024, limit.rlim_max), limit.rlim_max };
        ::setrlimit(RLIMIT_NOFILE, &usual);
        auto service = ChildProcess::spawn({ program }, ChildProcess::ErrorOutput::inherited);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (!service || !kestrow::testing::eventually([&] { return kestrow::testing::isListening(socket); }, 20s)) {
            std::fprintf(stderr, "the service did not start\n");
            return 1;
        }
        print((std::string(scenario) + "_before").c_str(), peak(service->pid(), 500ms));
        std::vector<OwnedFd> peers;
        if (std::string(scenario) == "silent") {
            for (int i = 0; i < 1100; ++i)
                peers.push_back(connectTo(socket));
        } else {
            ipc::FrameHeader header { .bodySize = 4 * 1024 * 1024, .kind = ipc::FrameKind::hello };
            std::vector<std::byte> bytes(sizeof header + header.bodySize, std::byte { 0 });
            std::memcpy(bytes.data(), &header, sizeof header);
            std::vector<size_t> written(64, 0);
            for (int i = 0; i < 64; ++i)
                peers.push_back(connectTo(socket));
            // Writes for a while, as much as each peer's socket takes.
            for (int round = 0; round < 100; ++round) {
                bool progress = false;
                for (size_t i = 0; i < peers.size(); ++i) {
                    if (!peers[i].valid() || written[i] == bytes.size())
                        continue;
                    auto n = ::send(peers[i].get(), bytes.data() + written[i], bytes.size() - written[i], MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        written[i] += static_cast<size_t>(n);
                        progress = true;
                    }
                }
                if (!progress)
                    std::this_thread::sleep_for(10ms);
            }
        }
        print((std::string(scenario) + "_during").c_str(), peak(service->pid(), 4s));
    }
    return 0;
}
