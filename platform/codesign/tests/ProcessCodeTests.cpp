// judgeProcessCode against live processes: a signed copy of the code peer, run with code loaded
// into it (a library it opens, a loader variable, memory of its own) or traced.
//
// The libraries and folders a test makes are the user's. A test that runs as root (CI does) gives
// them to another user: a file of root's is the system's, and would pass for that reason alone.

#include "platform/codesign/ProcessCode.hpp"
#include "platform/codesign/ProcessVerifier.hpp"
#include "platform/codesign/tests/SignedExecutableFixture.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/ChildProcess.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "platform/system/testing/Tracing.hpp"

#include <gmock/gmock.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestrow::codesign {
namespace {

using ::testing::HasSubstr;
using kestrow::testing::ChildProcess;
namespace fs = std::filesystem;

enum class Signer {
    nobody,
    team,          // the program's team, under the trusted root
    otherTeam,     // another team, under the trusted root
    untrustedTeam, // the program's team, under a root nobody trusts
};

class ProcessCodeTest : public SignedExecutableTest {
protected:
    void SetUp() override
    {
        SignedExecutableTest::SetUp();
        m_program = signedCopy(KESTROW_CODE_PEER, "code-peer");
        fs::create_directory(userFolder());
        EXPECT_TRUE(kestrow::testing::giveToAUser(userFolder()));
    }

    // A copy of file signed for the program's team, as the code peer's own program is signed.
    fs::path signedCopy(const fs::path& file, const std::string& name)
    {
        auto path = directory() / name;
        fs::copy_file(file, path);
        auto result = ExecutableSigner::sign(path, m_trusted.issueTeamLeaf(developmentTeam), "org.kestrow.tests.code-peer", Entitlements());
        EXPECT_TRUE(result.has_value()) << result.error().message();
        return path;
    }

    // A copy of the injected library, signed by signer, that is the user's.
    fs::path userLibrary(const std::string& name, Signer signer)
    {
        auto path = userFolder() / name;
        fs::copy_file(KESTROW_INJECTED_LIBRARY, path);
        std::optional<SigningIdentity> identity;
        if (signer == Signer::team)
            identity = m_trusted.issueTeamLeaf(developmentTeam);
        else if (signer == Signer::otherTeam)
            identity = m_trusted.issueTeamLeaf("OTHERTEAM");
        else if (signer == Signer::untrustedTeam)
            identity = testing::TestAuthority("Untrusted Root").issueTeamLeaf(developmentTeam);
        if (identity) {
            auto result = ExecutableSigner::sign(path, *identity, "org.kestrow.tests.injected-library", Entitlements());
            EXPECT_TRUE(result.has_value()) << result.error().message();
        }
        EXPECT_TRUE(kestrow::testing::giveToAUser(path));
        return path;
    }

    fs::path userFolder() const { return directory() / "users-folder"; }

    // The code peer with these variables set and these arguments, once it says it is ready. Null
    // when it is not: the test has failed, or is skipped where this system does not let the peer
    // do what it was asked.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {})
    {
        std::vector<std::string> command { "/usr/bin/env", kestrow::testing::sanitizerOptionsAllowingPreloads() };
        command.insert(command.end(), environment.begin(), environment.end());
        command.push_back(m_program.string());
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto peer = ChildProcess::spawn(command);
        if (!peer) {
            ADD_FAILURE() << "the code peer does not start";
            return nullptr;
        }
        auto readiness = peer->readLine(std::chrono::seconds(20));
        if (readiness == "unavailable") {
            skip("this system does not let the peer do what the test asks");
            return nullptr;
        }
        if (readiness != "ready") {
            peer->stop();
            auto errors = peer->errorOutput();
            // ThreadSanitizer's runtime takes more static TLS than the loader keeps once an audit
            // library is asked for.
            if (!readiness && errors.find("cannot allocate memory in static TLS block") != std::string::npos)
                skip("this build's sanitizer runtime cannot be loaded with what the test asks of the loader");
            else
                ADD_FAILURE() << "the code peer is not ready: " << readiness.value_or("(no line)") << " " << errors;
            return nullptr;
        }
        return peer;
    }

    void skip(const std::string& why) { GTEST_SKIP() << why; }

    std::expected<void, CodeSignError> judge(const ChildProcess& peer, ProcessCodeLimits limits = {}, const fs::path& program = {})
    {
        auto directory = system::open("/proc/" + std::to_string(peer.pid()), O_PATH | O_DIRECTORY | O_CLOEXEC);
        auto programFile = system::open((program.empty() ? m_program : program).string(), O_RDONLY | O_CLOEXEC);
        if (!directory || !programFile)
            return std::unexpected(CodeSignError::make(CodeSignError::Kind::Io, "the test cannot open the peer"));
        return judgeProcessCode(directory->get(), programFile->get(), m_verifier, {}, limits);
    }

    // A pass where refusal is empty; otherwise a refusal for foreign code, for a reason that says refusal.
    static void expectVerdict(const std::expected<void, CodeSignError>& judged, const std::string& refusal)
    {
        if (refusal.empty()) {
            EXPECT_TRUE(judged) << judged.error().message();
            return;
        }
        ASSERT_FALSE(judged);
        EXPECT_EQ(judged.error().kind, CodeSignError::Kind::ForeignCode);
        EXPECT_THAT(judged.error().detail, HasSubstr(refusal));
    }

    ProcessVerifier m_verifier;
    fs::path m_program;
};

// What the peer maps executable besides its program.
enum class Loaded {
    nothing,
    systemLibrary,               // opened by name from the system's folders
    library,                     // the user's library, signed by the case's signer
    libraryReplacedAfterLoading, // the user's unsigned library, its path then given to a copy signed by the signer
    anonymousExecutableMemory,
    memfdCode,
};

struct MappedCodeCase : kestrow::testing::NamedCase {
    Loaded loaded;
    Signer signer;
    const char* refusal; // part of the refusal's reason; nullptr: the process passes
    bool entitledToJit = false; // the program's signature grants allowJitEntitlement
};

class MappedCodeTest : public ProcessCodeTest, public ::testing::WithParamInterface<MappedCodeCase> {};

TEST_P(MappedCodeTest, PassesOnlyItsProgramTheSystemsFilesAndItsTeamsLibraries)
{
    const auto& param = GetParam();
    if (param.entitledToJit) {
        auto entitlements = Entitlements::fromXml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>"
            + std::string(allowJitEntitlement) + "</key><true/></dict></plist>\n");
        ASSERT_TRUE(entitlements.has_value());
        auto resigned = ExecutableSigner::sign(m_program, m_trusted.issueTeamLeaf(developmentTeam), "org.kestrow.tests.code-peer", *entitlements);
        ASSERT_TRUE(resigned.has_value()) << resigned.error().message();
    }
    std::vector<std::string> arguments;
    fs::path library;
    switch (param.loaded) {
    case Loaded::nothing:
        break;
    case Loaded::systemLibrary:
        arguments = { "load", "libresolv.so.2" };
        break;
    case Loaded::library:
        library = userLibrary("library.so", param.signer);
        arguments = { "load", library.string() };
        break;
    case Loaded::libraryReplacedAfterLoading:
        library = userLibrary("library.so", Signer::nobody);
        arguments = { "load", library.string() };
        break;
    case Loaded::anonymousExecutableMemory:
        arguments = { "jit" };
        break;
    case Loaded::memfdCode:
        arguments = { "memfd" };
        break;
    }
    auto peer = start(arguments);
    if (!peer)
        return;
    if (param.loaded == Loaded::libraryReplacedAfterLoading)
        fs::rename(userLibrary("signed-library.so", param.signer), library);

    expectVerdict(judge(*peer), param.refusal ? param.refusal : "");
}

INSTANTIATE_TEST_SUITE_P(Code, MappedCodeTest,
    ::testing::Values(MappedCodeCase { "OnlyItsProgramAndTheSystemsLibraries", Loaded::nothing, Signer::nobody, nullptr },
        MappedCodeCase { "ASystemLibraryItOpened", Loaded::systemLibrary, Signer::nobody, nullptr },
        // A software Vulkan driver compiles its shaders into memory of its own; so can code that
        // hides there. Only a program entitled to it may have such memory.
        MappedCodeCase { "AJitsMemoryInAProgramEntitledToIt", Loaded::anonymousExecutableMemory, Signer::nobody, nullptr, true },
        MappedCodeCase { "AJitsMemoryInAProgramNotEntitledToIt", Loaded::anonymousExecutableMemory, Signer::nobody,
            "memory that is no file's" },
        MappedCodeCase { "ALibrarySignedForItsTeam", Loaded::library, Signer::team, nullptr },
        MappedCodeCase { "AnUnsignedLibrary", Loaded::library, Signer::nobody, "neither a system file nor signed" },
        MappedCodeCase { "ALibrarySignedForAnotherTeam", Loaded::library, Signer::otherTeam, "signed for team \"OTHERTEAM\"" },
        MappedCodeCase { "ALibrarySignedForItsTeamUnderAnUntrustedRoot", Loaded::library, Signer::untrustedTeam, "is not trusted" },
        // The file at the mapped path would pass; the code mapped is another file's.
        MappedCodeCase { "AnUnsignedLibraryWhosePathASignedOneTookSince", Loaded::libraryReplacedAfterLoading, Signer::team,
            "no longer the file at that path" },
        MappedCodeCase { "CodeFromAMemfd", Loaded::memfdCode, Signer::nobody, "no longer the file at that path" }),
    kestrow::testing::caseName);

// The loader variables: placeholders in a value stand for the files and folders of the test.
struct EnvironmentCase : kestrow::testing::NamedCase {
    std::string variable;
    std::string value;
    bool passes;
};

class LoaderEnvironmentTest : public ProcessCodeTest, public ::testing::WithParamInterface<EnvironmentCase> {
protected:
    std::string resolved(std::string value)
    {
        auto folder = kestrow::testing::systemLibraryFolder();
        fs::create_directory_symlink(folder, userFolder() / "link");
        EXPECT_TRUE(kestrow::testing::giveToAUser(userFolder() / "link"));
        // From the user's folder up to the root and down again: the user may put another folder
        // where theirs is, and the same text then leads elsewhere.
        std::string detour = userFolder().string();
        for (auto part = userFolder(); part.has_relative_path(); part = part.parent_path())
            detour += "/..";
        detour += folder.string();
        const std::vector<std::pair<std::string, std::string>> placeholders { { "{user library}", userLibrary("library.so", Signer::nobody) },
            { "{user folder}", userFolder() }, { "{user link}", userFolder() / "link" }, { "{detour}", detour },
            { "{system library}", folder / "libresolv.so.2" }, { "{system folder}", folder } };
        for (const auto& [placeholder, text] : placeholders) {
            for (size_t at; (at = value.find(placeholder)) != std::string::npos;)
                value.replace(at, placeholder.size(), text);
        }
        return value;
    }
};

TEST_P(LoaderEnvironmentTest, MayNameOnlyTheSystemsCode)
{
    const auto& param = GetParam();
    auto peer = start({}, { param.variable + "=" + resolved(param.value) });
    if (!peer)
        return;
    expectVerdict(judge(*peer), param.passes ? "" : "its environment sets " + param.variable);
}

INSTANTIATE_TEST_SUITE_P(Variables, LoaderEnvironmentTest,
    ::testing::Values(
        // A tool of the system's, such as a memory checker, preloads its own libraries.
        EnvironmentCase { "APreloadedSystemLibrary", "LD_PRELOAD", "{system library}", true },
        EnvironmentCase { "APreloadedLibraryOfTheUser", "LD_PRELOAD", "{user library}", false },
        EnvironmentCase { "ASystemLibraryThenOneOfTheUsersPreloaded", "LD_PRELOAD", "{system library} {user library}", false },
        // Named only: a library of a sanitizer's build cannot be an audit library.
        EnvironmentCase { "AnAuditLibraryOfTheUser", "LD_AUDIT", "{user folder}/audit.so", false },
        EnvironmentCase { "TheSystemsLibraryFolder", "LD_LIBRARY_PATH", "{system folder}", true },
        EnvironmentCase { "AFolderOfTheUser", "LD_LIBRARY_PATH", "{user folder}", false },
        EnvironmentCase { "TheSystemsFolderThenTheUsers", "LD_LIBRARY_PATH", "{system folder};{user folder}", false },
        // An empty entry is the working folder.
        EnvironmentCase { "AnEmptyEntry", "LD_LIBRARY_PATH", "{system folder}:", false },
        EnvironmentCase { "ARelativeFolder", "LD_LIBRARY_PATH", "lib", false },
        EnvironmentCase { "TheProgramsOwnFolderByTheLoadersOrigin", "LD_LIBRARY_PATH", "$ORIGIN", false },
        // The text leads to the system's folder today, through what the user can change later:
        // the folder serves every later load.
        EnvironmentCase { "TheSystemsFolderThroughASymbolicLinkOfTheUsers", "LD_LIBRARY_PATH", "{user link}", false },
        EnvironmentCase { "TheSystemsFolderThroughAFolderOfTheUsers", "LD_LIBRARY_PATH", "{detour}", false },
        EnvironmentCase { "AConversionModuleFolderOfTheUser", "GCONV_PATH", "{user folder}", false },
        // The loader ignores a variable without a value.
        EnvironmentCase { "AnEmptyPreload", "LD_PRELOAD", "", true }),
    kestrow::testing::caseName);

TEST_F(ProcessCodeTest, ATracedProcessIsRefusedUntilItsTracerLeaves)
{
    auto peer = start({});
    if (!peer)
        return;
    auto untraced = judge(*peer);
    EXPECT_TRUE(untraced) << untraced.error().message();
    auto tracing = kestrow::testing::Tracing::attach(peer->pid());
    if (!tracing) {
        if (errno == EPERM)
            GTEST_SKIP() << "this system does not let the test trace its child";
        FAIL() << "PTRACE_SEIZE: " << std::strerror(errno);
    }
    auto traced = judge(*peer);
    // Let go of before anything may fail.
    ASSERT_TRUE(tracing->letGo()) << std::strerror(errno);
    ASSERT_FALSE(traced);
    EXPECT_EQ(traced.error().kind, CodeSignError::Kind::ForeignCode);
    EXPECT_THAT(traced.error().detail, HasSubstr("being traced"));
    auto afterwards = judge(*peer);
    EXPECT_TRUE(afterwards) << afterwards.error().message();
}

TEST_F(ProcessCodeTest, AProcessWhoseProcFilesCannotBeReadIsRefused)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every process's /proc files";
    auto peer = start({ "undumpable" });
    if (!peer)
        return;
    auto judged = judge(*peer);
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().kind, CodeSignError::Kind::ForeignCode);
    EXPECT_THAT(judged.error().detail, HasSubstr("cannot be inspected"));
}

// A thread that ends while the check reads the threads' tracers is no longer anyone's to trace.
TEST_F(ProcessCodeTest, AProcessWhoseThreadsComeAndGoIsJudgedByThoseThatRemain)
{
    auto peer = start({ "threads" });
    if (!peer)
        return;
    for (int i = 0; i < 200; ++i) {
        auto judged = judge(*peer);
        ASSERT_TRUE(judged) << "judged " << i << " times: " << judged.error().message();
    }
}

TEST_F(ProcessCodeTest, AProcessJudgedByAProgramItDoesNotRunIsRefused)
{
    auto peer = start({});
    if (!peer)
        return;
    auto judged = judge(*peer, {}, signedCopy(KESTROW_CODE_PEER, "another-copy"));
    ASSERT_FALSE(judged);
    EXPECT_THAT(judged.error().detail, HasSubstr("its program is not among the code it runs"));
}

TEST_F(ProcessCodeTest, AMemoryMapOrEnvironmentBeyondItsBoundIsRefused)
{
    auto peer = start({}, { "PADDING=" + std::string(4096, 'x') });
    if (!peer)
        return;
    auto small = judge(*peer, { .mapsBytes = 1024 });
    ASSERT_FALSE(small);
    EXPECT_THAT(small.error().detail, HasSubstr("its maps is larger than 1024 bytes"));
    small = judge(*peer, { .environmentBytes = 1024 });
    ASSERT_FALSE(small);
    EXPECT_THAT(small.error().detail, HasSubstr("its environ is larger than 1024 bytes"));
    auto bounded = judge(*peer);
    EXPECT_TRUE(bounded) << bounded.error().message();
}

} // namespace
} // namespace kestrow::codesign
