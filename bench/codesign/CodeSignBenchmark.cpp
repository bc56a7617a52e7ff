// Cost of checking a peer's signature: a 10 MB signed program verified from scratch (hashing all
// of it), and a running copy of it checked against a client requirement once its verification is
// cached, which is what every further connection from that program costs.

#include "platform/codesign/AnchorStore.hpp"
#include "platform/codesign/ExecutableSigner.hpp"
#include "platform/codesign/ExecutableVerifier.hpp"
#include "platform/codesign/ProcessRequirement.hpp"
#include "platform/codesign/Requirement.hpp"
#include "platform/codesign/testing/ConfigurationRequirements.hpp"
#include "platform/codesign/testing/TestAuthority.hpp"
#include "platform/system/System.hpp"

#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kestrow;
using namespace kestrow::codesign;

// 10,485,760 bytes: the size the program is grown to and also the bytes counted per verification,
// so the reported throughput is right only while both use this constant.
constexpr uintmax_t programSize = 10 * 1024 * 1024;

// A signed 10 MB copy of sleep(1), trusted through a per-user anchor in a temporary directory,
// running for the whole benchmark.
class SignedProgram {
public:
    // The steps depend on each other: the anchor folder and XDG_CONFIG_HOME come first, then the
    // root certificate, then the program, which must have its final size before it is signed and
    // be signed before it is started. A failed step aborts, since no figure would mean anything
    // without a trusted program.
    SignedProgram()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrow-bench-XXXXXX").string();
        // mkdtemp() writes the chosen name over the X characters, so the path is taken from
        // pattern only afterwards.
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_directory = pattern;
        auto anchors = m_directory / "config" / "kestrow" / "anchors";
        std::filesystem::create_directories(anchors);
        // Sets mode 0700 explicitly, whatever the umask gave the new folder.
        std::filesystem::permissions(anchors, std::filesystem::perms::owner_all);
        ::setenv("XDG_CONFIG_HOME", (m_directory / "config").c_str(), 1);
        testing::TestAuthority root("Benchmark Root");
        root.writeCertificate(anchors / "root.pem");

        m_program = m_directory / "sleep";
        std::filesystem::copy_file("/bin/sleep", m_program);
        std::filesystem::resize_file(m_program, programSize);  // the zeros after the ELF image are never loaded
        auto entitlements = Entitlements::fromXml("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                                  "<key>com.apple.security.application-groups</key><array><string>T1.grp</string></array>"
                                                  "</dict></plist>");
        if (!entitlements || !ExecutableSigner::sign(m_program, root.issueTeamLeaf("T1"), "org.example.client", *entitlements))
            std::abort();
        // Team T1 and group T1.grp must agree with the leaf certificate and the entitlements
        // above, or the running copy would not satisfy this text.
        requirement = testing::configurationRequirements("T1", "T1.grp", "org.example.service").client;

        std::string path = m_program.string();
        // Long enough to outlast the benchmarks, yet finite, so a copy left behind by an abort
        // ends by itself after ten minutes. It is an array because argv needs writable characters.
        char seconds[] = "600";
        char* argv[] = { path.data(), seconds, nullptr };
        char* envp[] = { nullptr };
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp) != 0)
            std::abort();
        // The child has not been waited for, so its pid cannot have been reused by the time the
        // descriptor is opened, even if it has already exited.
        pidfd = std::move(system::pidfdOpen(pid).value());
    }
    ~SignedProgram()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
    }

    const std::filesystem::path& program() const { return m_program; }

    pid_t pid = 0;
    OwnedFd pidfd;
    std::string requirement;

private:
    std::filesystem::path m_directory;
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
    // The text is built once outside the loop, so only parsing is timed; no signed program is
    // needed.
    auto text = testing::configurationRequirements("KESTROWDEV", "KESTROWDEV.org.kestrow.bridge", "org.kestrow.KestrowService").client;
    for (auto _ : state) {
        auto requirement = Requirement::parse(text);
        benchmark::DoNotOptimize(requirement);
    }
}
BENCHMARK(parseClientRequirement)->Unit(benchmark::kMicrosecond);

} // namespace
