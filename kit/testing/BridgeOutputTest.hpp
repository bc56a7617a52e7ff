#pragma once

// The fixture of the BridgeOutput tests: the BridgeClient fixture's private session and stand-in
// service, one client and one output of it, and scripts for the service's output messages.
//
// answerOpens() makes the service answer every open with a fresh identifier ("OUTPUT-1", ...) and
// a real surface of the requested size; holdOpens(), holdPublishes() and holdQueries() keep the
// replies instead (heldOpens, ...), for the test to answer later. flush() sends a marker through the client's connection and waits
// for it, so that everything the output sent before is recorded: messages of one connection
// arrive in order. Held replies are dropped, and the output and client released, before the
// service goes in TearDown.

#include "kit/BridgeOutput.hpp"
#include "kit/testing/BridgeClientTest.hpp"
#include "platform/gpu/CpuDevice.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kestrow::testing {

class BridgeOutputTest : public BridgeClientTest {
public:
    static constexpr const char* outputName = "Test Output";

protected:

    void SetUp() override;
    void TearDown() override;

    // Every open from now on: a new identifier, a surface of the requested size, this flag.
    void answerOpens(bool hasClients);
    // Every open, publish or has-clients query from now on is kept unanswered.
    void holdOpens();
    void holdPublishes();
    void holdQueries();

    // Calls nextFrame until it gives a frame; null after the timeout.
    std::shared_ptr<BridgeOutput::Frame> waitForFrame(const std::shared_ptr<gpu::Device>& device, int64_t width,
        int64_t height, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits until everything sent through the client so far has reached the service.
    void flush();
    // What the service received, without flush()'s markers and ring requests: "selector argument0 argument1 ...".
    std::vector<std::string> received() const;
    // The same, from the index-th entry on (as received() counts them).
    std::vector<std::string> receivedSince(size_t index) const { return slice(received(), index); }

    static std::vector<std::string> slice(std::vector<std::string> lines, size_t from);

    std::shared_ptr<gpu::CpuDevice> cpu;
    std::shared_ptr<BridgeClient> client;
    std::shared_ptr<BridgeOutput> output;
    HeldReplies<BridgeServiceProtocol::OpenOutputReply> heldOpens;
    HeldReplies<BridgeServiceProtocol::HasClientsReply> heldPublishes;
    HeldReplies<BridgeServiceProtocol::HasClientsReply> heldQueries;

private:
    std::atomic<size_t> m_identifiers = 0;
    std::atomic<size_t> m_flushes = 0;
};

// A line of received() for closeOutput of this identifier, and so on.
std::string closeOutputLine(const std::string& identifier);
std::string publishOutputLine(const std::string& identifier);
std::string hasClientsLine(const std::string& identifier);
std::string openOutputLine(int64_t width, int64_t height);

} // namespace kestrow::testing
