// Cost of checking a peer's signature: a 10 MB signed program verified from scratch (hashing all
// of it), and a running copy of it checked against a client requirement once its verification is
// cached, which is what every further connection from that program costs.
//
// Then what a connection's check costs in its steady state, for a live client of the kit whose
// program and libraries are verified and cached already: the program file against the client
// requirement alone, the code the process runs (judgeProcessCode: its tracer, loader variables and
// every executable file mapping), and the whole peer check of the IPC layer (both, and the program
// watch), each for the kit's own libraries and for a client with a Vulkan device open (the driver's
// libraries mapped too), each with a library of the app's own signed for its team. And the program
// watch read that every read of an established connection makes.

#include "platform/codesign/AnchorStore.hpp"
#include "platform/codesign/ExecutableSigner.hpp"
#include "platform/codesign/ExecutableVerifier.hpp"
#include "platform/codesign/ProcessCode.hpp"
#include "platform/codesign/ProcessVerifier.hpp"
#include "platform/codesign/ProcessRequirement.hpp"
#include "platform/codesign/Requirement.hpp"
#include "platform/codesign/testing/ConfigurationRequirements.hpp"
#include "platform/codesign/testing/TestAuthority.hpp"
#include "platform/ipc/PeerIdentity.hpp"
#include "platform/ipc/PeerRequirement.hpp"
#include "platform/system/System.hpp"

#ifdef KESTROW_CODECHECK_PEER
#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/system/testing/TestSupport.hpp"
#endif

#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kestrow;
using namespace kestrow::codesign;

// 10,485,760 bytes: the size the program is grown to and also the bytes counted per verification,
// so the reported throughput is right only while both use this constant.
constexpr uintmax_t programSize = 10 * 1024 * 1024;

// A temporary directory for the whole benchmark, whose per-user anchors (set before any
// verifier loads them) trust the benchmark's own root and the build's development CA.
class BenchDirectory {
public:
    BenchDirectory()
        : root("Benchmark Root")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrow-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path = pattern;
        auto anchors = path / "config" / "kestrow" / "anchors";
        std::filesystem::create_directories(anchors);
        std::filesystem::permissions(anchors, std::filesystem::perms::owner_all);
        ::setenv("XDG_CONFIG_HOME", (path / "config").c_str(), 1);
        root.writeCertificate(anchors / "root.pem");
#ifdef KESTROW_CODECHECK_PEER
        std::filesystem::copy_file(std::filesystem::path(KESTROW_DEV_IDENTITY_DIR) / "ca.pem", anchors / "development.pem");
#endif
    }
    ~BenchDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

    std::filesystem::path path;
    codesign::testing::TestAuthority root;
};

BenchDirectory& benchDirectory()
{
    static BenchDirectory directory;
    return directory;
}

// A signed 10 MB copy of sleep(1), trusted through a per-user anchor in a temporary directory,
// running for the whole benchmark.
class SignedProgram {
public:
    SignedProgram()
    {
        auto& directory = benchDirectory();
        m_program = directory.path / "sleep";
        std::filesystem::copy_file("/bin/sleep", m_program);
        std::filesystem::resize_file(m_program, programSize);  // the zeros after the ELF image are never loaded
        auto entitlements = Entitlements::fromXml("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                                  "<key>com.apple.security.application-groups</key><array><string>T1.grp</string></array>"
                                                  "</dict></plist>");
        if (!entitlements || !ExecutableSigner::sign(m_program, directory.root.issueTeamLeaf("T1"), "org.example.client", *entitlements))
            std::abort();
        requirement = codesign::testing::configurationRequirements("T1", "T1.grp", "org.example.service").client;

        std::string path = m_program.string();
        char seconds[] = "600";
        char* argv[] = { path.data(), seconds, nullptr };
        char* envp[] = { nullptr };
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp) != 0)
            std::abort();
        pidfd = std::move(system::pidfdOpen(pid).value());
    }
    ~SignedProgram()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    const std::filesystem::path& program() const { return m_program; }

    pid_t pid = 0;
    OwnedFd pidfd;
    std::string requirement;

private:
    std::filesystem::path m_program;
};

// Built on first use and shared, so the set-up is paid once and not at all when only the parsing
// benchmark is selected. It is destroyed at normal program exit, which ends the child.
SignedProgram& signedProgram()
{
    static SignedProgram program;
    return program;
}

void verifyTenMegabytesCold(benchmark::State& state)
{
    auto& program = signedProgram();
    // Must follow signedProgram(), whose constructor points XDG_CONFIG_HOME at the folder with the
    // benchmark's root certificate.
    auto anchors = AnchorStore::load(AnchorStore::platformDirectories());
    auto fd = system::open(program.program().string(), O_RDONLY).value();
    for (auto _ : state) {
        auto info = ExecutableVerifier::verify(fd.get(), *anchors);
        // A result alone is not enough: verification can return one whose chain is not trusted,
        // and timing that would measure the wrong case.
        if (!info || !info->chainTrusted)
            state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(info);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * programSize));
}
BENCHMARK(verifyTenMegabytesCold)->Unit(benchmark::kMillisecond);

void checkRunningProgramCached(benchmark::State& state)
{
    auto& program = signedProgram();
    // This untimed call both proves that the requirement holds and fills the cache, so the loop
    // measures only the repeated check. After SkipWithError() the loop runs no iterations.
    if (!processSatisfiesRequirement(program.pid, program.pidfd.get(), program.requirement))
        state.SkipWithError("the running program does not satisfy its requirement");
    for (auto _ : state) {
        bool satisfied = processSatisfiesRequirement(program.pid, program.pidfd.get(), program.requirement);
        benchmark::DoNotOptimize(satisfied);
    }
}
BENCHMARK(checkRunningProgramCached)->Unit(benchmark::kMicrosecond);

void parseClientRequirement(benchmark::State& state)
{
    auto text = codesign::testing::configurationRequirements("KESTROWDEV", "KESTROWDEV.org.kestrow.bridge", "org.kestrow.KestrowService").client;
    for (auto _ : state) {
        auto requirement = Requirement::parse(text);
        benchmark::DoNotOptimize(requirement);
    }
}
BENCHMARK(parseClientRequirement)->Unit(benchmark::kMicrosecond);

#ifdef KESTROW_CODECHECK_PEER

enum class PeerLibraries : int64_t {
    kit = 0,          // the kit's own: libstdc++, libcrypto, libplist, the Vulkan loader, ...
    vulkanDevice = 1, // and a Vulkan device open: the driver and all it pulls in
};

// The app's own library, copied into the benchmark's directory and made a user's file, as an app's
// files are (kestrow::testing::giveToAUser), so that the check verifies it instead of passing it
// as a system file.
const std::filesystem::path& appLibrary()
{
    static const std::filesystem::path library = [] {
        auto copy = benchDirectory().path / "libapp.so";
        std::filesystem::copy_file(KESTROW_CODECHECK_LIBRARY, copy);
        if (!kestrow::testing::giveToAUser(copy))
            std::abort();
        return copy;
    }();
    return library;
}

// The build's signed client program running, with the app's library loaded, until the benchmark
// ends; its PeerProcess opened as the IPC layer opens it for a connection.
class CodeCheckPeer {
public:
    explicit CodeCheckPeer(PeerLibraries libraries)
    {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            std::abort();
        OwnedFd childInput(input[0]), childOutput(output[1]), fromChild(output[0]);
        m_toChild = OwnedFd(input[1]);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, childInput.get(), STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, childOutput.get(), STDOUT_FILENO);
        std::vector<std::string> arguments { KESTROW_CODECHECK_PEER };
        if (libraries == PeerLibraries::vulkanDevice)
            arguments.push_back("--vulkan");
        arguments.push_back(appLibrary().string());
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        int spawned = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            std::abort();
        childInput.reset();
        childOutput.reset();
        std::string line;
        char c = 0;
        while (::read(fromChild.get(), &c, 1) == 1 && c != '\n')
            line += c;
        if (line != "ready")
            return;
        peer.pid = m_pid;
        peer.uid = ::getuid();
        peer.gid = ::getgid();
        auto pidfd = system::pidfdOpen(m_pid);
        if (!pidfd)
            return;
        peer.pidfd = std::move(*pidfd);
        ready = ipc::openPeerExecutable(peer);
        executableFiles = countExecutableFiles();
    }
    ~CodeCheckPeer()
    {
        m_toChild.reset();
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }

    ipc::PeerProcess peer;
    bool ready = false;
    size_t executableFiles = 0;

private:
    // What the check judges: the distinct files of its executable mappings.
    size_t countExecutableFiles() const
    {
        std::ifstream maps("/proc/" + std::to_string(m_pid) + "/maps");
        std::set<std::string> files;
        for (std::string line; std::getline(maps, line);) {
            std::istringstream fields(line);
            std::string range, permissions, offset, device, inode, path;
            fields >> range >> permissions >> offset >> device >> inode >> path;
            if (permissions.size() == 4 && permissions[2] == 'x' && inode != "0")
                files.insert(device + " " + inode);
        }
        return files.size();
    }

    pid_t m_pid = 0;
    OwnedFd m_toChild;
};

CodeCheckPeer* codeCheckPeer(benchmark::State& state)
{
    static std::map<int64_t, std::unique_ptr<CodeCheckPeer>> peers;
    auto& peer = peers[state.range(0)];
    if (!peer)
        peer = std::make_unique<CodeCheckPeer>(static_cast<PeerLibraries>(state.range(0)));
    if (!peer->ready) {
        state.SkipWithError("the peer did not start");
        return nullptr;
    }
    state.counters["executable_files"] = static_cast<double>(peer->executableFiles);
    return peer.get();
}

const std::string& clientRequirement()
{
    static const std::string requirement
        = codesign::testing::configurationRequirements(KESTROW_TEAM_ID, KESTROW_APP_GROUP, KESTROW_SERVICE_BUNDLE_ID).client;
    return requirement;
}

// Runs check once to fill the caches, then times it; a hash started while timing means the figure
// is not the steady state it claims to be.
template<typename Check>
void timeWarmCheck(benchmark::State& state, Check check)
{
    if (!check()) {
        state.SkipWithError("the peer does not pass the check");
        return;
    }
    size_t hashes = ProcessVerifier::shared().hashesStarted();
    for (auto _ : state) {
        bool passed = check();
        benchmark::DoNotOptimize(passed);
    }
    if (ProcessVerifier::shared().hashesStarted() != hashes)
        state.SkipWithError("the check hashed code while it was timed");
}

// The program file against the client requirement: what the check cost before it judged code.
void peerProgramCached(benchmark::State& state)
{
    auto* peer = codeCheckPeer(state);
    if (!peer)
        return;
    timeWarmCheck(state, [&] { return executableSatisfiesRequirement(peer->peer.executable.get(), clientRequirement()); });
}
BENCHMARK(peerProgramCached)->ArgName("vulkan")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The code the peer runs: its tracer, loader variables and every executable file mapping.
void peerCodeCached(benchmark::State& state)
{
    auto* peer = codeCheckPeer(state);
    if (!peer)
        return;
    timeWarmCheck(state, [&] {
        return judgeProcessCode(peer->peer.processDirectory.get(), peer->peer.executable.get(), ProcessVerifier::shared()).has_value();
    });
}
BENCHMARK(peerCodeCached)->ArgName("vulkan")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The IPC layer's whole check of a connection's peer, as a connection calls it: the program, its
// code and its program watch.
void wholePeerCheckCached(benchmark::State& state)
{
    auto* peer = codeCheckPeer(state);
    if (!peer)
        return;
    auto verifier = ipc::codeSignatureVerifier(ipc::serviceDebugComponent);
    timeWarmCheck(state, [&] { return verifier(peer->peer, clientRequirement(), std::stop_token()); });
}
BENCHMARK(wholePeerCheckCached)->ArgName("vulkan")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The program watch read that every read of an established connection makes.
void programWatchRead(benchmark::State& state)
{
    auto* peer = codeCheckPeer(state);
    if (!peer)
        return;
    timeWarmCheck(state, [&] { return ipc::stillRunsWatchedProgram(peer->peer.programWatch.get()); });
}
BENCHMARK(programWatchRead)->ArgName("vulkan")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

#endif

} // namespace
