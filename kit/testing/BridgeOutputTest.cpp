/*
 * Connects a real client and output to the scripted service, and turns the service's record into
 * text lines that tests compare. Script installers set the answer for later messages, either at
 * once or by moving the reply into a held list. The scripts run on connection queues, which is why
 * the lists lock and the identifier counter is atomic. Recorded and expected lines are both built
 * by line(), so their spelling cannot drift apart. Sending is asynchronous, so a test calls
 * flush() before it reads received().
 */
#include "kit/testing/BridgeOutputTest.hpp"

#include "platform/surface/Surface.hpp"

#include <thread>

namespace kestrow::testing {

using namespace std::chrono_literals;

namespace {

// flush() builds its markers with this prefix and received() filters by it, so a test's own input
// uuids must not start with it.
constexpr std::string_view flushPrefix = "flush-";

std::string line(std::string_view selector, const std::vector<std::string>& arguments)
{
    // Arguments are joined without quoting: name "Test Output", width 640 and height 480 give the
    // selector followed by " Test Output 640 480".
    std::string text(selector);
    for (const auto& argument : arguments)
        text += " " + argument;
    return text;
}

} // namespace

std::string closeOutputLine(const std::string& identifier)
{
    return line(BridgeServiceProtocol::closeOutputSelector, { identifier });
}

std::string publishOutputLine(const std::string& identifier)
{
    return line(BridgeServiceProtocol::publishOutputSelector, { identifier });
}

std::string hasClientsLine(const std::string& identifier)
{
    return line(BridgeServiceProtocol::outputHasClientsSelector, { identifier });
}

std::string openOutputLine(int64_t width, int64_t height)
{
    return line(BridgeServiceProtocol::openOutputSelector, { BridgeOutputTest::outputName, std::to_string(width),
        std::to_string(height) });
}

void BridgeOutputTest::SetUp()
{
    BridgeClientTest::SetUp();
    // A failed ASSERT in the base returns only from the base's SetUp, so this stops the client
    // being made in a half-built session.
    if (HasFatalFailure())
        return;
    cpu = gpu::CpuDevice::create();
    client = makeClient();
    output = client->makeOutput(outputName);
}

void BridgeOutputTest::TearDown()
{
    // GoogleTest calls TearDown even after SetUp failed, when these pointers may still be null;
    // resetting them then does nothing.
    heldOpens.clear();
    heldPublishes.clear();
    heldQueries.clear();
    output.reset();
    client.reset();
    cpu.reset();
    BridgeClientTest::TearDown();
}

void BridgeOutputTest::answerOpens(bool hasClients)
{
    service->onOpenOutput([this, hasClients](const std::string&, int64_t width, int64_t height,
                              BridgeServiceProtocol::OpenOutputReply& reply) {
        auto surface = Surface::create(uint32_t(width), uint32_t(height));
        // The counter belongs to the fixture, so numbering goes on when answerOpens() is called
        // again. A surface that can't be made still uses up an identifier and is answered with a
        // null surface.
        reply("OUTPUT-" + std::to_string(++m_identifiers), surface ? *surface : nullptr, hasClients);
    });
}

void BridgeOutputTest::holdOpens()
{
    service->onOpenOutput([this](const std::string&, int64_t, int64_t, BridgeServiceProtocol::OpenOutputReply& reply) {
        heldOpens.hold(reply);
    });
}

void BridgeOutputTest::holdPublishes()
{
    service->onPublishOutput([this](const std::string&, BridgeServiceProtocol::HasClientsReply& reply) {
        heldPublishes.hold(reply);
    });
}

void BridgeOutputTest::holdQueries()
{
    service->onOutputHasClients([this](const std::string&, BridgeServiceProtocol::HasClientsReply& reply) {
        heldQueries.hold(reply);
    });
}

std::shared_ptr<BridgeOutput::Frame> BridgeOutputTest::waitForFrame(const std::shared_ptr<gpu::Device>& device,
    int64_t width, int64_t height, std::chrono::milliseconds timeout)
{
    std::shared_ptr<BridgeOutput::Frame> frame;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The try comes before the clock check, so even a zero timeout gets one call of nextFrame.
    while (!(frame = output->nextFrame(device, width, height)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return frame;
}

void BridgeOutputTest::flush()
{
    // The service's count of stopInput messages is a running total, so the third flush waits for
    // three. This matches only while the markers are the only stopInput messages a test sends.
    size_t number = ++m_flushes;
    client->stopInput(std::string(flushPrefix) + std::to_string(number));
    ASSERT_TRUE(service->waitForMessages(BridgeServiceProtocol::stopInputSelector, number))
        << "the service did not receive everything that was sent";
}

std::vector<std::string> BridgeOutputTest::received() const
{
    std::vector<std::string> lines;
    for (const auto& message : service->messages()) {
        bool marker = message.selector == BridgeServiceProtocol::stopInputSelector && !message.arguments.empty()
            && message.arguments[0].starts_with(flushPrefix);
        // Every open is followed by a request for its ring, which this stand-in refuses unless a
        // test scripts it (the ring tests look at it themselves): the publish by request is what
        // these tests follow.
        bool ringRequest = message.selector == BridgeServiceProtocol::outputRingSelector;
        if (!marker && !ringRequest)
            lines.push_back(line(message.selector, message.arguments));
    }
    return lines;
}

std::vector<std::string> BridgeOutputTest::slice(std::vector<std::string> lines, size_t from)
{
    // The index is clamped: of three lines, from 1 leaves the last two, and from 5 leaves none
    // instead of running past the end.
    lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(std::min(from, lines.size())));
    return lines;
}

} // namespace kestrow::testing
