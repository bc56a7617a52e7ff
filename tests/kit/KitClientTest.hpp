#pragma once

// What the tests of a BridgeClient in this process against the real service share: the service
// tests' session fixture, with the main queue's descriptors made before the descriptor count, and
// frame sources published by another process.

#include "platform/dispatch/MainQueue.hpp"
#include "tests/service/ServiceTest.hpp"

#include <memory>
#include <string>

namespace kestrow::servicetest {

// The uuid a publisher announces on its first line: Publishing "NAME" as UUID at WxH, ...
inline std::string announcedUuid(const std::string& line)
{
    auto at = line.find("\" as ");
    if (at == std::string::npos)
        return {};
    auto begin = at + 5;
    return line.substr(begin, line.find(' ', begin) - begin);
}

class KitClientTest : public ServiceTest {
protected:
    void SetUp() override
    {
        // The main queue's descriptors live as long as the process; make them before the count.
        dispatch::mainQueueEventFd();
        ServiceTest::SetUp();
        requireClientRequirementChecks();
    }

    // A process publishing a moving 64x32 pattern at 60 frames a second, and the uuid it announced
    // (empty when it did not start or announce one).
    struct Publisher {
        std::unique_ptr<ChildProcess> process;
        std::string uuid;
    };
    static Publisher startPublisher(const std::string& name)
    {
        Publisher publisher { ChildProcess::spawn({ KESTROW_FS_PUBLISH, "--name", name, "--size", "64x32", "--rate", "60" }), {} };
        if (publisher.process) {
            if (auto line = publisher.process->readLine())
                publisher.uuid = announcedUuid(*line);
        }
        return publisher;
    }
};

} // namespace kestrow::servicetest
