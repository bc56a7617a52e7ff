// The other process of the cross-process tests. It talks to the test over stdin/stdout, one line
// per command and answer.
//
//   kestrow_framesharing_peer serve NAME WIDTH HEIGHT
//       prints "uuid <UUID>", then obeys: "publish K" (draw test pattern K, publish, answer
//       "published K"), "spin" (publish new frames without pause from now on, answer "spinning"),
//       "clients" (answer "clients 0" or "clients 1").
//   kestrow_framesharing_peer receive UUID
//       prints "attached" or "failed <error>", then "frame N ok|bad" for each new frame it finds
//       (checked against test pattern N), "invalid" once the server is gone; obeys "stop" (stop
//       the client, answer "stopped").
// Either mode ends on end of input.

#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/FrameServer.hpp"
#include "platform/framesharing/TestPattern.hpp"
#include "tests/framesharing/PeerCommands.hpp"

#include <atomic>
#include <iostream>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace kestrow::framesharing;
using kestrow::testing::readCommand;

namespace {

int serve(const std::string& name, uint32_t width, uint32_t height)
{
    auto server = FrameServer::create(name);
    if (!server)
        return 1;
    auto surface = (*server)->surfaceWithWidth(width, height);
    if (!surface)
        return 1;
    std::cout << "uuid " << (*server)->uuid() << std::endl;

    std::atomic<bool> spinning = false;
    std::thread spinner;
    bool ended = false;
    while (!ended) {
        auto command = readCommand(-1, ended);
        if (!command)
            continue;
        if (command->starts_with("publish ")) {
            auto frame = std::stoull(command->substr(8));
            if (!TestPattern::draw(**surface, frame))
                return 1;
            (*server)->publish();
            std::cout << "published " << frame << std::endl;
        } else if (*command == "spin" && !spinning) {
            spinning = true;
            spinner = std::thread([&] {
                for (uint64_t frame = 1;; ++frame) {
                    (void)TestPattern::draw(**surface, frame);
                    (*server)->publish();
                }
            });
            std::cout << "spinning" << std::endl;
        } else if (*command == "clients") {
            std::cout << "clients " << ((*server)->hasClients() ? 1 : 0) << std::endl;
        }
    }
    // The spinner never ends by itself; leaving the process ends it.
    if (spinner.joinable())
        _exit(0);
    return 0;
}

int receive(const std::string& uuid)
{
    auto client = FrameClient::create({ { std::string(uuidKey), uuid } });
    if (!client) {
        std::cout << "failed " << client.error().message() << std::endl;
        return 1;
    }
    std::cout << "attached" << std::endl;
    uint64_t last = 0;
    bool reportedInvalid = false;
    bool ended = false;
    while (!ended) {
        if (auto command = readCommand(2, ended); command && *command == "stop") {
            (*client)->stop();
            std::cout << "stopped" << std::endl;
        }
        auto frame = (*client)->newestFrameNumber();
        if (auto surface = (*client)->newestSurface(); surface && frame > last) {
            last = frame;
            std::cout << "frame " << frame << (TestPattern::matches(*surface, frame) ? " ok" : " bad") << std::endl;
        }
        if (!(*client)->isValid() && !reportedInvalid) {
            reportedInvalid = true;
            std::cout << "invalid" << std::endl;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 5)
        return serve(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
    if (mode == "receive" && argc == 3)
        return receive(argv[2]);
    std::cerr << "usage: kestrow_framesharing_peer serve NAME WIDTH HEIGHT | receive UUID\n";
    return 2;
}
