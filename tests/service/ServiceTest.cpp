/*
 * Gives each service test a session of its own and the means to start processes in it. SetUp lays
 * out the directories and the trust anchor and points the environment at them, which has to happen
 * before a service or client is started. The socket path is worked out from that environment on
 * each call, so waiting for the service follows a runtime directory that a test has moved. The
 * free functions at the end build requests for the test client and take its one-line answers
 * apart.
 */
#include "tests/service/ServiceTest.hpp"

#include "kit/BridgeConfiguration.hpp"
#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/codesign/ProcessRequirement.hpp"
#include "platform/dispatch/QueueThread.hpp"
#include "platform/ipc/PeerIdentity.hpp"
#include "platform/ipc/PeerRequirement.hpp"
#include "platform/system/System.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kestrow::servicetest {

// extraEntries goes in unescaped after the fixed entries, so it must be whole key and value
// elements.
std::string configurationText(const std::string& extraEntries)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>AppGroup</key><string>" KESTROW_APP_GROUP "</string>"
           "<key>TeamID</key><string>" KESTROW_TEAM_ID "</string>"
           "<key>ServiceBundleID</key><string>" KESTROW_SERVICE_BUNDLE_ID "</string>"
        + extraEntries + "</dict></plist>\n";
}

namespace {

// Setting the mode explicitly makes it independent of the umask. The temporary stream closes at
// the end of its statement, so the text is written out before the mode changes.
void writeFile(const std::filesystem::path& path, const std::string& text, std::filesystem::perms permissions = std::filesystem::perms(0644))
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    std::filesystem::permissions(path, permissions);
}

} // namespace

void ServiceTest::SetUp()
{
    namespace fs = std::filesystem;
    for (const char* folder : { "run", "config", "data", "home" })
        fs::create_directory(root() / folder);
    // The XDG base directory rules want a runtime directory open to its owner alone, and
    // create_directory leaves the mode to the umask.
    fs::permissions(root() / "run", fs::perms::owner_all);
    fs::create_directories(root() / "config/kestrow/anchors");
    fs::copy_file(fs::path(KESTROW_DEV_IDENTITY_DIR) / "ca.pem", root() / "config/kestrow/anchors/dev.pem");
    ::setenv("XDG_RUNTIME_DIR", (root() / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
    ::setenv("HOME", (root() / "home").c_str(), 1);
    FdLeakCheckedTest::SetUp();
}

void ServiceTest::TearDown()
{
    // The frame-sharing queue's thread of this process ends by itself after its last server or client.
    EXPECT_TRUE(eventually([] { return dispatch::liveQueueThreads() == 0; })) << "queue threads still running";
    FdLeakCheckedTest::TearDown();
}

std::filesystem::path ServiceTest::socketPath() const
{
    // The runtime directory of the moment: a test may move it before it starts the service.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The fallback's temporary path lives until the end of this full expression, long enough to be
    // copied into the result.
    return std::filesystem::path(runtime ? runtime : (root() / "run").c_str()) / serviceName / "socket";
}

// May be called again within a test: the program and the configuration are replaced, but an
// Info.plist from an earlier call stays when info is empty.
std::filesystem::path ServiceTest::makeBundle(const std::string& configuration, const std::string& info)
{
    namespace fs = std::filesystem;
    fs::path bundle = root() / "Kestrow.app";
    fs::create_directories(bundle / "Contents/Helpers");
    fs::copy_file(fs::path(KESTROW_TEST_BUNDLE) / "Contents/Helpers/KestrowService", bundle / "Contents/Helpers/KestrowService",
        fs::copy_options::overwrite_existing);
    writeFile(bundle / "Contents/Resources/BridgeConfiguration.plist", configuration);
    if (!info.empty())
        writeFile(bundle / "Contents/Info.plist", info);
    // The host app: records each launch's arguments, one line per launch.
    writeFile(bundle / "Contents/MacOS/Kestrow",
        "#!/bin/sh\necho \"$# $*\" >> '" + (root() / "launches").string() + "'\n", fs::perms(0755));
    return bundle;
}

// The script puts the argument count first, so a launch with a and b reads "2 a b". Without any
// launch the file does not exist and the result is empty.
std::vector<std::string> ServiceTest::appLaunches() const
{
    std::vector<std::string> lines;
    std::ifstream file(root() / "launches");
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

std::unique_ptr<ChildProcess> ServiceTest::startService(const std::filesystem::path& bundle, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv { (bundle / "Contents/Helpers/KestrowService").string() };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ChildProcess::spawn(argv);
}

std::unique_ptr<ChildProcess> ServiceTest::startListeningService(const std::filesystem::path& bundle)
{
    auto service = startService(bundle);
    // A failed start skips the wait. The failure is recorded but the test goes on, so a caller
    // that needs the service must check the pointer.
    EXPECT_TRUE(service && waitForSocket()) << "the service does not listen";
    return service;
}

bool ServiceTest::waitForSocket()
{
    return eventually([&] { return isListening(socketPath()); }, 20s);
}

std::unique_ptr<ChildProcess> ServiceTest::startClient(const char* program)
{
    auto client = ChildProcess::spawn({ program, serviceName });
    EXPECT_TRUE(client);
    if (client) {
        // Reading "ready" here keeps it from being taken for the first command's answer. The
        // client prints it before any request, so a client the service refuses gets this far too.
        EXPECT_EQ(client->readLine(), "ready");
    }
    return client;
}

// A failed assertion or a skip returns only from this function, so callers must look at
// IsSkipped() and HasFatalFailure() before they go on.
void ServiceTest::requireClientRequirementChecks()
{
    // This test program is signed like a client; the service applies the same requirement.
    BridgeConfiguration configuration(KESTROW_APP_GROUP, KESTROW_TEAM_ID, KESTROW_SERVICE_BUNDLE_ID, std::nullopt);
    auto pidfd = system::pidfdOpen(::getpid());
    ASSERT_TRUE(pidfd);
    ASSERT_TRUE(codesign::processSatisfiesRequirement(::getpid(), pidfd->get(), configuration.clientRequirement()))
        << "the tests' signature set-up does not satisfy the client requirement";
    // Takes over the pidfd, so the direct check above has to come first.
    ipc::PeerProcess self { ::getpid(), ::getuid(), ::getgid(), std::move(*pidfd), OwnedFd(), false, OwnedFd(), OwnedFd() };
    ASSERT_TRUE(ipc::openPeerExecutable(self));
    if (!ipc::codeSignatureVerifier()(self, configuration.clientRequirement(), {}))
        GTEST_SKIP() << "the connection's code-signature verifier does not evaluate code-signing requirements yet, so "
                        "the service refuses every client; this test needs accepted clients";
}

// Splits at any run of whitespace: "sources []" gives two words, an empty line none.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> result;
    std::istringstream stream(line);
    for (std::string word; stream >> word;)
        result.push_back(word);
    return result;
}

std::string hex(const std::string& text)
{
    // An empty argument would vanish between the spaces, and the client would read the width as
    // the name.
    if (text.empty())
        return "-";
    static constexpr char digits[] = "0123456789abcdef";
    std::string result;
    // Unsigned, because a negative char would index outside digits. The letter A, 0x41, becomes
    // "41".
    for (unsigned char c : text) {
        result += digits[c >> 4];
        result += digits[c & 15];
    }
    return result;
}

std::optional<std::string> openOutput(ChildProcess& client, const std::string& name, int64_t width, int64_t height)
{
    auto answer = words(client.ask("open " + hex(name) + " " + std::to_string(width) + " " + std::to_string(height)));
    // A refusal, "open none", has two words and "error" has one; only a success has five.
    if (answer.size() != 5 || answer[0] != "open")
        return std::nullopt;
    return answer[1];
}

std::vector<std::string> preloadingUsersLibrary(const std::filesystem::path& folder, std::vector<std::string> command)
{
    // env takes the assignments before the program name, so the library is preloaded into the
    // command but not into env or this test process.
    command.insert(command.begin(),
        { "/usr/bin/env", kestrow::testing::sanitizerOptionsAllowingPreloads(), "LD_PRELOAD=" + kestrow::testing::usersCopy(kestrow::testing::systemLibraryFolder() / "libz.so.1", folder).string() });
    return command;
}

} // namespace kestrow::servicetest
