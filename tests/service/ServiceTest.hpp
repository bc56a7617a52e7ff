#pragma once

// The fixture of the service tests: a private user session per test (runtime, configuration and
// data directories in a temporary directory, with the development CA as the user's trust anchor),
// the service started from a bundle, and clients of the tests' own connected to it.
//
// The environment variables are set in the test process too, so that frame servers and clients
// made by a test, and the user defaults it reads, share the service's session.

#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/system/testing/ChildProcess.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace kestrow::servicetest {

using namespace std::chrono_literals;
using kestrow::testing::ChildProcess;
using kestrow::testing::eventually;
using kestrow::testing::isListening;

inline const std::string serviceName = std::string(KESTROW_APP_GROUP) + ".kestrow-v1";

// A wait status, as the tests read it.
inline bool exitedWith(std::optional<int> status, int code)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// The development configuration file, optionally with more entries (raw XML inside <dict>).
std::string configurationText(const std::string& extraEntries = "");

class ServiceTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& root() const { return m_root.path(); }
    std::filesystem::path socketPath() const;

    // A bundle of its own in the test's directory: the built service, this configuration file
    // text and, unless empty, this Info.plist text, with a host app program that records its
    // arguments (appLaunches()).
    std::filesystem::path makeBundle(const std::string& configuration, const std::string& info = "");
    // Lines the fake host app of makeBundle() wrote, one per launch.
    std::vector<std::string> appLaunches() const;

    // Starts the service of a bundle (the built one by default).
    std::unique_ptr<ChildProcess> startService(const std::filesystem::path& bundle = KESTROW_TEST_BUNDLE,
        const std::vector<std::string>& arguments = {});
    // Starts the service and waits for its socket.
    std::unique_ptr<ChildProcess> startListeningService(const std::filesystem::path& bundle = KESTROW_TEST_BUNDLE);
    bool waitForSocket();

    // A client of the tests' own, connected (not yet checked by the service).
    std::unique_ptr<ChildProcess> startClient(const char* program = KESTROW_TEST_CLIENT);

    // Skips the test while the connection layer cannot tell an accepted client from a refused
    // one; fails when the test's own signature set-up is broken.
    void requireClientRequirementChecks();

private:
    kestrow::testing::TemporaryDirectory m_root;
};

// For the tests that need clients the service accepts: the service and one connected client.
class AcceptedClientTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        requireClientRequirementChecks();
        if (IsSkipped() || HasFatalFailure())
            return;
        prepareSession();
        if (HasFatalFailure())
            return;
        service = startListeningService();
        client = startClient();
    }

    void TearDown() override
    {
        client.reset();
        service.reset();
        ServiceTest::TearDown();
    }

    // Runs before the service starts, for a fixture that shapes the session (its environment).
    virtual void prepareSession() { }

    std::unique_ptr<ChildProcess> service;
    std::unique_ptr<ChildProcess> client;
};

// command, run by env with LD_PRELOAD naming a user's copy (in folder) of a system library, as a
// library an app bundles: code that a signed client must not load.
std::vector<std::string> preloadingUsersLibrary(const std::filesystem::path& folder, std::vector<std::string> command);

// The words of an answer line.
std::vector<std::string> words(const std::string& line);
// Hexadecimal form of a name for the client's "open" command ("-" for the empty name).
std::string hex(const std::string& text);
// Opens an output through the client; its identifier, or none when refused.
std::optional<std::string> openOutput(ChildProcess& client, const std::string& name, int64_t width = 64, int64_t height = 32);

} // namespace kestrow::servicetest
