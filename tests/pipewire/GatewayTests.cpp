// kestrow-pipewire between frame-sharing processes and PipeWire clients, each test with a private
// PipeWire daemon of its own (no session manager, no D-Bus) in the test's runtime directory.
// Exported nodes are linked by hand with pw-link, as a session manager would; imported nodes are
// linked by the gateway itself.

#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/testing/FrameSharingTest.hpp"
#include "platform/surface/TestPattern.hpp"
#include "platform/system/testing/ChildProcess.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/wait.h>

namespace kestrow::pipewire {
namespace {

using framesharing::Description;
using framesharing::Directory;
using framesharing::FrameClient;
using testing::ChildProcess;
using testing::eventually;

// Bounds a single wait, not a whole test: lineStartingWith grants it afresh for each line it
// reads.
constexpr auto longWait = std::chrono::seconds(20);

class GatewayTest : public testing::FrameSharingTest {
protected:
    void SetUp() override
    {
        // The base goes first, because XDG_RUNTIME_DIR is read right after it.
        FrameSharingTest::SetUp();
        ::setenv("PIPEWIRE_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR"), 1);
        ::unsetenv("PIPEWIRE_REMOTE");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Last, so that the environment is settled before the first child starts.
        startDaemon();
    }

    void TearDown() override
    {
        // Gateways and peers go before the daemon, so that they do not see it vanish during the
        // teardown.
        m_children.clear();
        m_daemon.reset();
        ::unsetenv("PIPEWIRE_RUNTIME_DIR");
        FrameSharingTest::TearDown();
    }

    void startDaemon()
    {
        m_daemon = ChildProcess::spawn({ KESTROW_PIPEWIRE_DAEMON, "-c", KESTROW_PIPEWIRE_CONF });
        ASSERT_TRUE(m_daemon);
        auto socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/pipewire-0";
        // A listening socket is the sign of readiness. A failed ASSERT leaves only this function:
        // GoogleTest skips the test body when that happens in SetUp, but a test that calls
        // startDaemon itself runs on.
        ASSERT_TRUE(eventually([&] { return testing::isListening(socket); }, longWait)) << "the daemon did not start";
    }

    void stopDaemon() { m_daemon.reset(); }

    // A child that lives until the test ends (or until the caller drops it).
    ChildProcess& start(const std::vector<std::string>& arguments)
    {
        auto child = ChildProcess::spawn(arguments);
        // Throws because ASSERT needs a function that returns void, and there is no child to
        // return a reference to.
        if (!child)
            throw std::runtime_error("cannot start " + arguments.front());
        m_children.push_back(std::move(child));
        return *m_children.back();
    }

    ChildProcess& startGateway(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), KESTROW_PIPEWIRE_GATEWAY);
        auto& gateway = start(arguments);
        // This reads the gateway's output up to the connection line, so later searches start after
        // it.
        EXPECT_TRUE(lineStartingWith(gateway, "Connected to PipeWire."));
        return gateway;
    }

    // Reads lines until one starts with prefix; none when the child ends first.
    static std::optional<std::string> lineStartingWith(ChildProcess& child, const std::string& prefix)
    {
        // Lines that do not match are consumed, so tests must look for lines in the order in which
        // the child prints them.
        while (auto line = child.readLine(longWait)) {
            if (line->starts_with(prefix))
                return line;
        }
        return std::nullopt;
    }

    // The output of a program run to its end, and its exit status.
    static std::pair<std::string, int> run(const std::vector<std::string>& arguments)
    {
        auto child = ChildProcess::spawn(arguments);
        if (!child)
            return { "", -1 };
        std::string output;
        // The output is drained before the wait, since a child blocked on a full pipe would never
        // exit.
        while (auto line = child->readLine(longWait))
            output += *line + "\n";
        auto status = child->waitForExit(longWait);
        // A status of -1 covers a program that did not start, did not end in time or was ended by
        // a signal; none of these can pass for an exit status, which is 0 to 255.
        return { output, status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1 };
    }

    // The properties of the daemon's nodes, as pw-dump shows them.
    static std::vector<nlohmann::json> nodes()
    {
        auto [output, status] = run({ KESTROW_PW_DUMP });
        std::vector<nlohmann::json> found;
        // Parsing without exceptions turns broken output into a discarded value, which is not an
        // array. The result is then empty, just as for a daemon without nodes, and callers that
        // poll simply try again.
        auto objects = nlohmann::json::parse(output, nullptr, false);
        if (status != 0 || !objects.is_array())
            return found;
        for (const auto& object : objects) {
            if (object.value("type", "") == "PipeWire:Interface:Node" && object.contains("info"))
                found.push_back(object["info"].value("props", nlohmann::json::object()));
        }
        return found;
    }

    static std::vector<nlohmann::json> nodesNamed(const std::string& name)
    {
        // Returns every match rather than the first, so that tests can require exactly one node
        // and notice a duplicate.
        std::vector<nlohmann::json> named;
        for (auto& node : nodes())
            if (node.value("node.name", "") == name)
                named.push_back(node);
        return named;
    }

    // Links the two ports once both exist.
    static bool link(const std::string& output, const std::string& input)
    {
        // pw-link fails while either port is absent, so it is run again until it succeeds or
        // longWait is over.
        return eventually([&] { return run({ KESTROW_PW_LINK, output, input }).second == 0; }, longWait);
    }

    // The next buffer the consumer reports: "frame W H ok|bad SEQ PATTERN".
    struct ConsumedFrame {
        uint32_t width = 0;
        uint32_t height = 0;
        bool whole = false;
        int64_t sequence = -1;
        int pattern = -1;
    };
    static std::optional<ConsumedFrame> nextFrame(ChildProcess& consumer, const std::string& prefix = "frame ")
    {
        auto line = lineStartingWith(consumer, prefix);
        if (!line)
            return std::nullopt;
        std::istringstream fields(line->substr(6));
        ConsumedFrame frame;
        std::string verdict;
        if (!(fields >> frame.width >> frame.height >> verdict >> frame.sequence >> frame.pattern))
            return std::nullopt;
        frame.whole = verdict == "ok";
        return frame;
    }

    // A consumer named node that is linked to the exported node and has shown its format.
    ChildProcess& consumerOf(const std::string& exported, const std::string& node)
    {
        auto& consumer = start({ KESTROW_PIPEWIRE_PEER, "consume", node });
        // The consumer has only just been started and its port may not exist yet; link's retries
        // cover that gap.
        EXPECT_TRUE(link(exported + ":out_0", node + ":in_0"));
        return consumer;
    }

    static std::optional<Description> server(const std::string& name)
    {
        // A failed listing counts as an empty one, so a caller that polls asks again.
        for (auto& description : Directory::servers().value_or(std::vector<Description> {}))
            if (framesharing::stringEntry(description, framesharing::serverNameKey) == name)
                return description;
        return std::nullopt;
    }

    // Held by pointer, so the references that start returns stay valid when the vector grows.
    std::vector<std::unique_ptr<ChildProcess>> m_children;
    std::unique_ptr<ChildProcess> m_daemon;
};

TEST_F(GatewayTest, AnExportedSourceIsAVideoSourceWhoseBuffersAreWholeNumberedFrames)
{
    start({ KESTROW_PIPEWIRE_PEER, "publish", "Shell Pattern", "100", "60" });
    start({ KESTROW_PIPEWIRE_PEER, "publish", "Cam Pattern", "64", "48" });
    startGateway({ "--export", "Shell Pattern", "--camera", "Cam Pattern" });

    ASSERT_TRUE(eventually([&] { return nodesNamed("Shell Pattern").size() == 1 && nodesNamed("Cam Pattern").size() == 1; }, longWait));
    auto plain = nodesNamed("Shell Pattern").front();
    EXPECT_EQ(plain.value("media.class", ""), "Video/Source");
    EXPECT_EQ(plain.value("node.description", ""), "Shell Pattern (kestrow_pipewire_peer)");
    EXPECT_FALSE(plain.contains("media.role"));
    auto camera = nodesNamed("Cam Pattern").front();
    EXPECT_EQ(camera.value("media.class", ""), "Video/Source");
    EXPECT_EQ(camera.value("media.role", ""), "Camera");

    // 100 pixels make 400 bytes a row, which is what the buffers hold (the surfaces' rows are
    // 448 apart). Each buffer is a copy of one whole frame, and its sequence number is that
    // frame's: the pattern's frame and the number go up together.
    auto& consumer = consumerOf("Shell Pattern", "test-sink");
    EXPECT_EQ(lineStartingWith(consumer, "format "), "format 100 60");
    std::optional<int64_t> previous;
    std::optional<int> patternLessSequence;
    for (int i = 0; i < 4; ++i) {
        auto frame = nextFrame(consumer);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, 100u);
        EXPECT_TRUE(frame->whole) << "buffer " << frame->sequence;
        if (previous) {
            EXPECT_GT(frame->sequence, *previous);
        }
        int difference = int(((frame->pattern - frame->sequence) % 256 + 256) % 256);
        if (patternLessSequence) {
            EXPECT_EQ(difference, *patternLessSequence) << "buffer " << frame->sequence << " holds pattern frame " << frame->pattern;
        }
        patternLessSequence = difference;
        previous = frame->sequence;
    }

    // The consumer reads copies, never the publisher's surfaces.
    std::ifstream maps("/proc/" + std::to_string(consumer.pid()) + "/maps");
    for (std::string line; std::getline(maps, line);)
        EXPECT_EQ(line.find("/memfd:kestrow-surface"), std::string::npos) << line;
}

TEST_F(GatewayTest, ASourceThatChangesSizeRenegotiatesItsNodeAndKeepsItsLink)
{
    auto& publisher = start({ KESTROW_PIPEWIRE_PEER, "publish", "Resizing", "64", "48" });
    startGateway({ "--export", "Resizing" });
    auto& consumer = consumerOf("Resizing", "test-sink");
    auto frame = nextFrame(consumer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 64u);
    EXPECT_TRUE(frame->whole);
    auto before = nodesNamed("Resizing");

    // The new ring numbers its frames from 1 again; the buffers' numbers go on.
    publisher.writeLine("size 130 72");
    EXPECT_EQ(lineStartingWith(consumer, "format "), "format 130 72");
    auto resized = nextFrame(consumer, "frame 130");
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->height, 72u);
    EXPECT_TRUE(resized->whole);
    EXPECT_GT(resized->sequence, frame->sequence);
    auto after = nodesNamed("Resizing");
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(before.front().value("object.serial", -1), after.front().value("object.serial", -1)) << "the node was made afresh";
}

TEST_F(GatewayTest, NodesFollowTheSelectedSourcesAsTheyComeAndGo)
{
    // Kept in a local variable instead of m_children, so that the test can end this publisher
    // midway.
    auto publisher = ChildProcess::spawn({ KESTROW_PIPEWIRE_PEER, "publish", "Wanted", "32", "32" });
    start({ KESTROW_PIPEWIRE_PEER, "publish", "Other", "32", "32" });
    auto& gateway = startGateway({ "--export", "Wanted" });
    ASSERT_TRUE(eventually([&] { return nodesNamed("Wanted").size() == 1; }, longWait));
    // Checked only once "Wanted" has its node; before that, an empty list would show merely that
    // nothing had been exported yet.
    EXPECT_TRUE(nodesNamed("Other").empty()) << "a source that was not named is exported";

    publisher.reset();
    EXPECT_TRUE(eventually([&] { return nodesNamed("Wanted").empty(); }, longWait)) << "the node outlives its source";
    EXPECT_EQ(lineStartingWith(gateway, "Stopped exporting"), "Stopped exporting \"Wanted\".");

    // The selection goes by name, so a new process publishing under the same name must be picked
    // up without restarting the gateway.
    start({ KESTROW_PIPEWIRE_PEER, "publish", "Wanted", "32", "32" });
    EXPECT_TRUE(eventually([&] { return nodesNamed("Wanted").size() == 1; }, longWait)) << "a new source gets no node";
}

TEST_F(GatewayTest, AnImportedNodeIsAFrameSourceWithItsPixelsAndIsNotExportedBack)
{
    start({ KESTROW_PIPEWIRE_PEER, "produce", "test-cam", "80", "40" });
    auto& gateway = startGateway({ "--import", "test-cam", "--export-all" });
    ASSERT_TRUE(eventually([&] { return server("test-cam").has_value(); }, longWait)) << "the node is not imported";
    EXPECT_EQ(framesharing::stringEntry(*server("test-cam"), framesharing::applicationNameKey), "PipeWire");

    auto client = FrameClient::create(*server("test-cam"));
    ASSERT_TRUE(client);
    // The producer draws 30 frames a second and the fourth byte 0: each frame held is a whole
    // frame of the pattern, opaque.
    std::shared_ptr<const framesharing::HeldFrame> frame;
    ASSERT_TRUE(eventually([&] { return (frame = (*client)->holdNewestFrame()) != nullptr; }, longWait));
    ASSERT_EQ(frame->surface()->width(), 80u);
    ASSERT_EQ(frame->surface()->height(), 40u);
    EXPECT_TRUE(TestPattern::shownFrame(*frame->surface()));
    frame.reset();
    (*client)->stop();

    // The tools see it as they see any source.
    auto [listing, listed] = run({ KESTROW_FS_LIST });
    EXPECT_EQ(listed, 0);
    EXPECT_NE(listing.find("PipeWire"), std::string::npos) << listing;
    testing::TemporaryDirectory pictures;
    auto png = (pictures.path() / "import.png").string();
    EXPECT_EQ(run({ KESTROW_FS_RECEIVE, "--name", "test-cam", "--output", png }).second, 0);
    EXPECT_TRUE(std::filesystem::exists(png));

    // A source made after the import is exported, as --export-all asks: that scan saw the import
    // and left it alone.
    start({ KESTROW_PIPEWIRE_PEER, "publish", "Marker", "16", "16" });
    ASSERT_TRUE(eventually([&] { return nodesNamed("Marker").size() == 1; }, longWait));
    EXPECT_EQ(nodesNamed("test-cam").size(), 1u) << "the import came back as a node of its own";
    EXPECT_TRUE(lineStartingWith(gateway, "Linked PipeWire node \"test-cam\""));
}

// Nothing is exported unless asked: a gateway that only imports leaves every source alone.
TEST_F(GatewayTest, AGatewayThatOnlyImportsExportsNoSource)
{
    auto& publisher = start({ KESTROW_PIPEWIRE_PEER, "publish", "Unasked", "32", "32" });
    ASSERT_TRUE(lineStartingWith(publisher, "uuid ")) << "the source is not published";
    start({ KESTROW_PIPEWIRE_PEER, "produce", "test-cam", "32", "32" });
    auto& gateway = startGateway({ "--import", "test-cam" });
    // The gateway scans the sources as soon as it runs, before it can have linked the node it
    // imports, and says which it exports as it does: once the import is a frame source, every
    // line a scan of "Unasked" could print has been printed.
    ASSERT_TRUE(eventually([&] { return server("test-cam").has_value(); }, longWait)) << "the node is not imported";
    gateway.kill(SIGINT);
    while (auto line = gateway.readLine(longWait))
        EXPECT_FALSE(line->starts_with("Exporting")) << "a source that nobody named is exported: " << *line;
}

TEST_F(GatewayTest, TheGatewayRejoinsADaemonThatComesBack)
{
    start({ KESTROW_PIPEWIRE_PEER, "publish", "Survivor", "48", "32" });
    auto& gateway = startGateway({ "--export", "Survivor" });
    ASSERT_TRUE(eventually([&] { return nodesNamed("Survivor").size() == 1; }, longWait));

    stopDaemon();
    EXPECT_TRUE(lineStartingWith(gateway, "PipeWire went away"));
    startDaemon();
    EXPECT_TRUE(lineStartingWith(gateway, "PipeWire is back"));
    ASSERT_TRUE(eventually([&] { return nodesNamed("Survivor").size() == 1; }, longWait));
    auto& consumer = consumerOf("Survivor", "test-sink");
    auto frame = nextFrame(consumer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 48u);
    EXPECT_TRUE(frame->whole);
}

// 64 pixels make rows exactly 256 bytes, the surface's stride: pipewiresrc of PipeWire 0.3.65
// takes rows to be width * 4 bytes apart, whatever each buffer says.
TEST_F(GatewayTest, PipewiresrcReceivesTheExportedFrames)
{
    start({ KESTROW_PIPEWIRE_PEER, "publish", "Gst Pattern", "64", "48" });
    startGateway({ "--export", "Gst Pattern" });
    testing::TemporaryDirectory pictures;
    auto png = (pictures.path() / "frame.png").string();
    auto& pipeline = start({ KESTROW_GST_LAUNCH, "-q", "pipewiresrc", "num-buffers=1",
        "stream-properties=props,node.name=gst-sink", "!", "videoconvert", "!", "video/x-raw,format=RGBA", "!", "pngenc", "!",
        "filesink", "location=" + png });
    EXPECT_TRUE(link("Gst Pattern:out_0", "gst-sink:in_0"));
    auto status = pipeline.waitForExit(longWait);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(run({ KESTROW_PYTHON, KESTROW_CHECK_PNG, KESTROW_PATTERN_CHECK, png, "64", "48" }).second, 0);
}

// In aggregate initialisation the base comes first, so the leading string of each case goes to
// NamedCase.
struct CommandLine : kestrow::testing::NamedCase {
    std::vector<std::string> arguments;
    int status;
    std::string shown; // on standard output or error
};

// Deriving from GatewayTest gives each case a running daemon, so a case that fails on its
// arguments does not do so for want of one.
class GatewayCommandLine : public GatewayTest, public ::testing::WithParamInterface<CommandLine> { };

TEST_P(GatewayCommandLine, EndsWithItsStatus)
{
    auto arguments = GetParam().arguments;
    arguments.insert(arguments.begin(), KESTROW_PIPEWIRE_GATEWAY);
    // Status 1 doubles as the request for a missing daemon: a new case that expects 1 also runs
    // without one.
    if (GetParam().status == 1)
        stopDaemon();
    auto child = ChildProcess::spawn(arguments);
    ASSERT_TRUE(child);
    std::string output;
    while (auto line = child->readLine(longWait))
        output += *line + "\n";
    auto status = child->waitForExit(longWait);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), GetParam().status);
    // Added after the exit, so that the text may be on either stream; usage errors and help are
    // checked alike.
    output += child->errorOutput();
    EXPECT_NE(output.find(GetParam().shown), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Arguments, GatewayCommandLine, ::testing::Values(
    CommandLine { "Help", { "--help" }, 0, "--import NODE" },
    CommandLine { "Version", { "--version" }, 0, "kestrow-pipewire " },
    CommandLine { "UnknownOption", { "--bogus" }, 2, "unknown argument '--bogus'" },
    CommandLine { "ImportWithoutName", { "--import" }, 2, "--import wants a name" },
    CommandLine { "NothingAsked", {}, 2, "nothing to do" },
    CommandLine { "NoExportAlone", { "--no-export" }, 2, "nothing to do" },
    CommandLine { "NoExportWithExport", { "--no-export", "--export", "x" }, 2, "cannot be combined" },
    CommandLine { "ExportAllWarnsBeforeItStarts", { "--export-all" }, 1, "can then read every source" },
    CommandLine { "NoDaemon", { "--export", "x" }, 1, "cannot connect to PipeWire" }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::pipewire
