// The other process of the cross-process tests. It talks to the test over stdin/stdout, one line
// per command and answer.
//
//   kestrow_framesharing_peer serve NAME WIDTH HEIGHT
//       prints "uuid <UUID>", then obeys: "publish K" (draw test pattern K, publish, answer
//       "published K"), "spin" (publish new frames without pause from now on, answer "spinning"),
//       "clients" (answer "clients 0" or "clients 1").
//   kestrow_framesharing_peer stamp NAME SIDE
//       publishes stamped frames (RingTestSupport.hpp) of SIDE x SIDE straight into its ring,
//       without copying: prints "uuid <UUID>", then obeys "spin" (publish as fast as it can from
//       now on, answer "spinning"). A publish that is not numbered one above the one before ends
//       the peer with status 3, so its receivers see frames stop.
//   kestrow_framesharing_peer receive UUID
//       prints "attached" or "failed <error>", then "frame N ok|bad" for each new frame it finds
//       (checked against test pattern N), "invalid" once the server is gone; obeys "stop" (stop
//       the client, answer "stopped").
//   kestrow_framesharing_peer hold UUID
//       prints "attached" or "failed <error>", holds the first frame it finds and prints
//       "holding N SLOT" (its number and the surface it is in); holds it until the end.
// Every mode ends on end of input.

#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/FrameServer.hpp"
#include "platform/framesharing/testing/RingTestSupport.hpp"
#include "platform/surface/TestPattern.hpp"
#include "tests/framesharing/PeerCommands.hpp"

#include <atomic>
#include <iostream>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace kestrow::framesharing;
using kestrow::TestPattern;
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

int stamp(const std::string& name, uint32_t side)
{
    auto server = FrameServer::create(name);
    if (!server || !(*server)->makeRing(side, side))
        return 1;
    std::cout << "uuid " << (*server)->uuid() << std::endl;

    std::thread spinner;
    bool ended = false;
    while (!ended) {
        auto command = readCommand(-1, ended);
        if (!command || *command != "spin" || spinner.joinable())
            continue;
        spinner = std::thread([&] {
            for (uint64_t next = 1;;) {
                auto frame = (*server)->beginFrame();
                if (!frame)
                    continue; // receivers hold every other surface for now
                auto memory = frame->surface()->map();
                if (!memory)
                    _exit(1);
                uint64_t timestamp = ring::monotonicNanoseconds();
                kestrow::testing::stampFrame(*memory, { next, timestamp });
                if (uint64_t number = (*server)->publish(std::move(*frame), timestamp); number != next) {
                    std::cerr << "frame " << next << " was published as " << number << std::endl;
                    _exit(3);
                }
                ++next;
            }
        });
        std::cout << "spinning" << std::endl;
    }
    if (spinner.joinable())
        _exit(0);
    return 0;
}

std::expected<std::shared_ptr<FrameClient>, kestrow::Error> attach(const std::string& uuid)
{
    auto client = FrameClient::create({ { std::string(uuidKey), uuid } });
    if (!client)
        std::cout << "failed " << client.error().message() << std::endl;
    else
        std::cout << "attached" << std::endl;
    return client;
}

int hold(const std::string& uuid)
{
    auto client = attach(uuid);
    if (!client)
        return 1;
    std::shared_ptr<const HeldFrame> held;
    bool ended = false;
    while (!held && !ended) {
        (void)readCommand(2, ended);
        held = (*client)->holdNewestFrame();
    }
    if (held)
        std::cout << "holding " << held->number() << " " << held->slot() << std::endl;
    while (!ended)
        (void)readCommand(-1, ended);
    return 0;
}

int receive(const std::string& uuid)
{
    auto client = attach(uuid);
    if (!client)
        return 1;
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
    if (mode == "stamp" && argc == 4)
        return stamp(argv[2], std::stoul(argv[3]));
    if (mode == "receive" && argc == 3)
        return receive(argv[2]);
    if (mode == "hold" && argc == 3)
        return hold(argv[2]);
    std::cerr << "usage: kestrow_framesharing_peer serve NAME WIDTH HEIGHT | stamp NAME SIDE | receive UUID | hold UUID\n";
    return 2;
}
