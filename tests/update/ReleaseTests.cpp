// The release script (scripts/make-release.sh) against the updater that consumes what it makes:
// a key made by the script, build 42 made into a release with a file:// feed, installed over build
// 41 by the updater and started again; and the script's answers to what it must refuse.

#include "platform/dispatch/MainQueue.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "platform/system/testing/TestSupport.hpp"
#include "platform/update/Appcast.hpp"
#include "platform/update/Relaunch.hpp"
#include "platform/update/UpdaterController.hpp"
#include "platform/update/testing/UpdateFixtures.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace kestrow::update {
namespace {

namespace fs = std::filesystem;

// Runs the release script through a shell and checks its results from the updater's side. The
// fixture has the script make a signing key, then writes small app bundles that carry the public
// key and the feed's URL, so the updater can follow file URLs to what the script produced. One
// test takes the whole path from build to restarted program, with a driver that accepts the update
// and records events; the others check the feed, the refusals and the key commands. Keys, builds,
// feed and installed app share one temporary directory.
std::string quoted(const std::string& text)
{
    std::string result = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ScriptRun {
    // Stays -1 when the shell cannot be started; no exit status is negative, so it matches no
    // expected value.
    int status = -1;
    std::string output;
};

ScriptRun runScript(const std::vector<std::string>& arguments)
{
    std::string command = quoted(KESTROW_MAKE_RELEASE);
    for (const auto& argument : arguments)
        command += " " + quoted(argument);
    ScriptRun run;
    // Error output joins the same pipe, so a failed assertion can print the script's own message.
    FILE* script = ::popen((command + " 2>&1").c_str(), "r");
    if (!script)
        return run;
    char buffer[4096];
    // Reading goes on until the end of the output, where fread returns 0. Closing the pipe earlier
    // could end a script that is still writing.
    while (size_t read = std::fread(buffer, 1, sizeof buffer, script))
        run.output.append(buffer, read);
    int status = ::pclose(script);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The driver the app has, less its window: it accepts the update and, once it is installed,
// starts the bundle's program again as the app does.
class RelaunchingDriver final : public UserDriver {
public:
    void checkStarted(CheckKind) override { events.push_back("check"); }
    void upToDate() override { events.push_back("upToDate"); }
    void managedByPackageManager() override { events.push_back("managed"); }
    void updateFound(const AppcastItem& item, CheckKind, std::function<void(InstallChoice)> reply) override
    {
        events.push_back("found:" + std::to_string(item.build));
        // Answers from within the call, so the installation needs no user.
        reply(InstallChoice::install);
    }
    void downloadProgress(uint64_t, uint64_t) override { }
    void installed(const fs::path& bundle) override
    {
        events.push_back(relaunchBundle(bundle) ? "relaunched" : "relaunch failed");
    }
    void failed(const std::string& reason) override { events.push_back("failed:" + reason); }
    // True once the last event is a final one. After "check" or "found:42" something must still
    // follow; "relaunched", "upToDate" or "failed:" ends the wait. A failure thus stops the test
    // at once and its reason shows in the event list.
    bool ended() const { return !events.empty() && events.back() != "check" && !events.back().starts_with("found:"); }

    std::vector<std::string> events;
};

class ReleaseTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    // The main queue's descriptor is requested before the base set-up, so that one opened by that
    // call is already there when the leak check begins.
    void SetUp() override
    {
        (void)dispatch::mainQueueEventFd();
        FdLeakCheckedTest::SetUp();
        fs::create_directories(root() / "keys");
        fs::create_directories(root() / "feed");
        auto made = runScript({ "--make-key", key().string() });
        ASSERT_EQ(made.status, 0) << made.output;
        // The key is the first line of the output, kept without its newline; a test that compares
        // it with printed output adds the newline again.
        publicKey = made.output.substr(0, made.output.find('\n'));
    }

    const fs::path& root() const { return directory.path(); }
    fs::path key() const { return root() / "keys" / "release.pem"; }
    fs::path feed() const { return root() / "feed" / "appcast.xml"; }

    // A build folder (as the build tree has it) holding Kestrow.app of the given build, whose
    // program records each start with its arguments in <root>/started.
    fs::path makeBuild(int64_t build)
    {
        auto folder = root() / ("build-" + std::to_string(build));
        testing::writeBundle(folder / "Kestrow.app", build, testing::fileURL(feed()), publicKey);
        auto started = (root() / "started").string();
        // The program writes to a second file and renames it, so a test waiting for "started"
        // never finds it half written. Without arguments $* is empty and the line is "42 " with a
        // trailing space.
        std::ofstream(folder / "Kestrow.app/Contents/MacOS/Kestrow")
            << "#!/bin/sh\necho \"" << build << " $*\" > " << quoted(started + ".new") << " && mv "
            << quoted(started + ".new") << " " << quoted(started) << "\n";
        return folder;
    }

    // The last argument is the URL of the same folder that --output names, so the links in the
    // feed lead to the archives just written.
    ScriptRun release(const fs::path& build)
    {
        return runScript({ "--output", (root() / "feed").string(), "--appcast", feed().string(), build.string(),
            key().string(), testing::fileURL(root() / "feed") + "/" });
    }

    kestrow::testing::TemporaryDirectory directory;
    std::string publicKey;
};

TEST_F(ReleaseTest, AReleaseMadeByTheScriptIsInstalledOverTheOlderBuildWhichIsStartedAgain)
{
    auto installed = root() / "Applications" / "Kestrow.app";
    // The installed build carries the same feed URL and public key as the new one; the key is what
    // ties it to releases signed with the fixture's key.
    testing::writeBundle(installed, 41, testing::fileURL(feed()), publicKey);
    auto made = release(makeBuild(42));
    ASSERT_EQ(made.status, 0) << made.output;

    // Stored under the temporary directory, so the test does not touch the user's own settings.
    auto defaults = defaults::UserDefaults::create("org.kestrow.Kestrow", root() / "defaults");
    auto driver = std::make_shared<RelaunchingDriver>();
    UpdaterController controller(UpdaterConfiguration::fromBundle(installed), *defaults, driver, StartUpdater::now);
    // The updater's work needs the main queue to run, so the test turns it here until a check is
    // possible, and again below until the driver has ended.
    ASSERT_TRUE(testing::runMainUntil([&] { return controller.updater().canCheckForUpdates(); }));
    controller.checkForUpdates();
    ASSERT_TRUE(testing::runMainUntil([&] { return driver->ended(); }));
    EXPECT_EQ(driver->events, (std::vector<std::string> { "check", "found:42", "relaunched" }));
    EXPECT_EQ(readFile(installed / "Contents/Resources/build.txt"), "42");
    // The "relaunched" event tells only that the start succeeded; the program writes its file in
    // its own time, so the file is waited for.
    ASSERT_TRUE(kestrow::testing::eventually([&] { return fs::exists(root() / "started"); }));
    EXPECT_EQ(readFile(root() / "started"), "42 \n") << "the program started again is the new build's";
}

TEST_F(ReleaseTest, EachReleaseIsAddedToTheFeedOnceAndTheFeedKeepsTheEarlierOnes)
{
    ASSERT_EQ(release(makeBuild(42)).status, 0);
    ASSERT_EQ(release(makeBuild(43)).status, 0);
    auto before = readFile(feed());
    // Build 43 is already in the feed: the script must refuse it with status 1 and leave the feed
    // byte for byte as it was.
    auto again = release(makeBuild(43));
    EXPECT_EQ(again.status, 1) << again.output;
    EXPECT_EQ(readFile(feed()), before);

    auto items = parseAppcast(before);
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 2u);
    // Each item is matched to its archive by its own build number, so the order of the feed does
    // not matter.
    for (const auto& item : *items) {
        SCOPED_TRACE(item.build);
        auto archive = root() / "feed" / ("Kestrow-" + std::to_string(item.build) + ".tar.gz");
        EXPECT_EQ(item.url, testing::fileURL(archive));
        EXPECT_EQ(item.length, fs::file_size(archive));
        // The signature file ends with a newline that the feed's attribute lacks.
        EXPECT_EQ(item.edSignature + "\n", readFile(archive.string() + ".sig"));
    }
}

struct RefusalCase : kestrow::testing::NamedCase {
    std::vector<std::string> arguments; // {bundle}, {key} and {text} stand for the fixture's files
    int status;
};

class ReleaseRefusalTest : public ReleaseTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ReleaseRefusalTest, TheScriptAnswersWithItsExitStatusAndWritesNothing)
{
    auto build = makeBuild(42);
    auto bundle = build / "Kestrow.app";
    std::ofstream(root() / "text") << "not a key\n";
    // The set-up of these three cases hangs on their names: renaming one in the list below without
    // changing it here would leave its bundle valid.
    if (GetParam().name == "NotAWholeBuildNumber")
        std::ofstream(bundle / "Contents/Info.plist") << testing::infoPlist("42b");
    if (GetParam().name == "ABundleMarkedAsAPackagesOwn")
        std::ofstream(bundle / "Contents/Resources/PackageManaged") << "";
    if (GetParam().name == "ALinkOutOfTheBundle")
        fs::create_symlink("/etc/passwd", bundle / "Contents/Resources/passwd");
    // Nothing in the test creates "out", so its existence at the end would show that the script
    // wrote before it refused.
    std::vector<std::string> arguments { "--output", (root() / "out").string() };
    // Taken by value, because the placeholder is replaced in place and the parameters are
    // constant.
    for (auto argument : GetParam().arguments) {
        if (argument == "{bundle}")
            argument = bundle.string();
        else if (argument == "{key}")
            argument = key().string();
        else if (argument == "{text}")
            argument = (root() / "text").string();
        arguments.push_back(argument);
    }
    auto run = runScript(arguments);
    EXPECT_EQ(run.status, GetParam().status) << run.output;
    EXPECT_FALSE(fs::exists(root() / "out")) << run.output;
}

// Status 2 answers a wrong command line, including a plain http URL; status 1 answers a bundle or
// key that is missing or unfit. NoArguments still passes --output, so it lacks only the positional
// ones.
INSTANTIATE_TEST_SUITE_P(Cases, ReleaseRefusalTest, ::testing::Values(
    RefusalCase { "NoArguments", {}, 2 },
    RefusalCase { "AnUnknownOption", { "--sign", "{bundle}", "{key}", "https://example.org/" }, 2 },
    RefusalCase { "AURLTheUpdaterWouldNotFetch", { "{bundle}", "{key}", "http://example.org/" }, 2 },
    RefusalCase { "NoBundle", { "/nonexistent", "{key}", "https://example.org/" }, 1 },
    RefusalCase { "NotAnEd25519Key", { "{bundle}", "{text}", "https://example.org/" }, 1 },
    RefusalCase { "NotAWholeBuildNumber", { "{bundle}", "{key}", "https://example.org/" }, 1 },
    RefusalCase { "ABundleMarkedAsAPackagesOwn", { "{bundle}", "{key}", "https://example.org/" }, 1 },
    RefusalCase { "ALinkOutOfTheBundle", { "{bundle}", "{key}", "https://example.org/" }, 1 }),
    kestrow::testing::caseName);

TEST_F(ReleaseTest, HelpIsAnsweredWithStatusZeroAndThePublicKeyIsTheOneThatWasMade)
{
    auto help = runScript({ "--help" });
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("Usage:"), std::string::npos);
    auto printed = runScript({ "--public-key", key().string() });
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.output, publicKey + "\n");
    // The set-up has already made a key at this path.
    EXPECT_EQ(runScript({ "--make-key", key().string() }).status, 1) << "a key is never overwritten";
}

} // namespace
} // namespace kestrow::update
