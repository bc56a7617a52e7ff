// What peers that never pass their check cost the real service: its descriptors and resident
// memory (the highest over the 4 seconds after they connect, less than the time they have for
// their hello) with 1,100 connections that never say hello, and with 64 that announce a 4 MiB
// hello and write as much of it as the service takes. Not a test: it prints RESULT lines.
//
// Then how long a signed client waits behind four strangers whose programs are 8 GiB (sparse
// copies of the tests' unsigned client, signed without hashing by a root nobody trusts, so that
// only a check that reads their code would find them out): from the signed client's start to its
// first answered request, with the service's CPU time from before the strangers connected (from
// /proc/<pid>/stat, in clock ticks, and from its live threads' schedstat, to the nanosecond), once
// with the strangers connected just before and once alone, each a few times with a service of its
// own.
//
//   kestrow_service_unauthenticated_bench [service program]
//
// The service program defaults to the build's; another build's can be given to compare.

#include "kit/testing/TestUserSession.hpp"
#include "platform/codesign/DevelopmentConfiguration.hpp"
#ifdef KESTROW_SIGNED_CLIENT
#include "bench/ServiceSession.hpp"
#include "bench/ThreadTimes.hpp"
#include "platform/codesign/testing/TestAuthority.hpp"
#include "platform/codesign/testing/UnhashedSignature.hpp"
#endif
#include "platform/ipc/MessageCodec.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/ChildProcess.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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

std::unique_ptr<ChildProcess> startListeningService(const std::string& program, const std::filesystem::path& socket,
    const rlimit& limit)
{
    std::error_code ignored;
    std::filesystem::remove(socket, ignored);
    // Started with the usual soft limit of 1,024 descriptors, as a session's service manager does.
    rlimit usual { std::min<rlim_t>(1024, limit.rlim_max), limit.rlim_max };
    ::setrlimit(RLIMIT_NOFILE, &usual);
    auto service = ChildProcess::spawn({ program }, ChildProcess::ErrorOutput::inherited);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (!service || !kestrow::testing::eventually([&] { return kestrow::testing::isListening(socket); }, 20s))
        return nullptr;
    return service;
}

#ifdef KESTROW_SIGNED_CLIENT

// User and system CPU time the process has used so far, in milliseconds (clock-tick resolution).
long cpuMillisecondsOf(pid_t pid)
{
    return long(bench::statCpuUs(pid) / 1e3);
}

// The same to the microsecond, for the threads that live now (bench/ThreadTimes.hpp): finer than
// the clock ticks of stat, but it misses threads that have ended.
double cpuMicrosecondsOfThreads(pid_t pid)
{
    return bench::totalUs(bench::threadTimes(pid));
}

// A client of the tests' own, connected once it says "ready" (not yet checked by the service).
std::unique_ptr<ChildProcess> startClient(const std::string& program)
{
    auto client = ChildProcess::spawn({ program, serviceName });
    if (!client || client->readLine() != "ready")
        return nullptr;
    return client;
}

std::vector<std::string> hugeStrangerPrograms(const std::filesystem::path& directory, size_t count)
{
    constexpr off_t programSize = off_t(8) << 30;
    codesign::testing::TestAuthority strangersRoot("Stranger Root");
    auto identity = strangersRoot.issueTeamLeaf(KESTROW_TEAM_ID);
    std::vector<std::string> programs;
    for (size_t i = 0; i < count; ++i) {
        auto program = directory / ("huge-stranger-" + std::to_string(i));
        std::filesystem::copy_file(KESTROW_UNSIGNED_CLIENT, program, std::filesystem::copy_options::overwrite_existing);
        if (::truncate(program.c_str(), programSize) != 0
            || !codesign::testing::signWithoutHashing(program, identity, "org.example.stranger", codesign::Entitlements()))
            return {};
        programs.push_back(program.string());
    }
    return programs;
}

// One run against a service of its own: the strangers connect (each has said "ready"), then the
// signed client is started and asks its first question.
bool timeSignedClient(const std::string& service, const std::filesystem::path& socket, const rlimit& limit,
    const std::vector<std::string>& strangers, const char* name, int run)
{
    using Clock = std::chrono::steady_clock;
    auto started = startListeningService(service, socket, limit);
    if (!started) {
        std::fprintf(stderr, "the service did not start\n");
        return false;
    }
    long cpuBefore = cpuMillisecondsOf(started->pid());
    double threadsBefore = cpuMicrosecondsOfThreads(started->pid());
    std::vector<std::unique_ptr<ChildProcess>> crowd;
    for (const auto& program : strangers)
        crowd.push_back(startClient(program));
    auto begin = Clock::now();
    auto client = startClient(KESTROW_SIGNED_CLIENT);
    std::string answer = client ? client->ask("hasClients none") : "no client";
    auto served = Clock::now();
    long cpuServed = cpuMillisecondsOf(started->pid());
    double threadsServed = cpuMicrosecondsOfThreads(started->pid());
    size_t refused = 0;
    for (auto& stranger : crowd)
        refused += stranger && stranger->ask("sources") == "error";
    auto strangersDone = Clock::now();
    long cpuDone = cpuMillisecondsOf(started->pid());
    double threadsDone = cpuMicrosecondsOfThreads(started->pid());
    auto ms = [](Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); };
    // The service's CPU time counts from before the strangers connected.
    std::printf("RESULT %s run=%d strangers=%zu answer=\"%s\" first_answer_ms=%.1f service_cpu_ms=%ld "
                "service_threads_cpu_ms=%.2f strangers_refused=%zu all_answered_ms=%.1f service_cpu_all_ms=%ld "
                "service_threads_cpu_all_ms=%.2f cpu_tick_ms=%ld\n",
        name, run, strangers.size(), answer.c_str(), ms(served - begin), cpuServed - cpuBefore, (threadsServed - threadsBefore) / 1e3,
        refused, ms(strangersDone - begin), cpuDone - cpuBefore, (threadsDone - threadsBefore) / 1e3, 1000 / ::sysconf(_SC_CLK_TCK));
    std::fflush(stdout);
    return true;
}

#endif

} // namespace

int main(int argc, char** argv)
{
    std::string program = argc > 1 ? argv[1] : KESTROW_SERVICE_PROGRAM;
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    bench::PrivateSession session;
    auto socket = session.runtimeDirectory() / serviceName / "socket";

    for (const char* scenario : { "silent", "oversized-hello" }) {
        auto service = startListeningService(program, socket, limit);
        if (!service) {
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

#ifdef KESTROW_SIGNED_CLIENT
    auto strangers = hugeStrangerPrograms(session.root(), 4);
    if (strangers.empty()) {
        std::fprintf(stderr, "the strangers' programs could not be made\n");
        return 1;
    }
    for (int run = 1; run <= 3; ++run) {
        if (!timeSignedClient(program, socket, limit, {}, "signed_client_alone", run)
            || !timeSignedClient(program, socket, limit, strangers, "signed_client_behind_huge_strangers", run))
            return 1;
    }
#endif
    return 0;
}
