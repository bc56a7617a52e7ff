// The receiving end of the output tests: an ordinary frame-sharing client in a process of its own.
//
//   kestrow_output_receiver NAME SEED SECONDS
//
// Waits for the first server named NAME, attaches to it (printing "attached"), and waits for a
// published frame that holds the test pattern for SEED: prints "ok" and exits 0. Prints
// "mismatch X Y" (the first wrong pixel of the newest frame) and exits 2 when none has come
// within SECONDS; exits 1 when no such server appears or attaching fails.

#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameClient.hpp"
#include "platform/surface/TestPattern.hpp"

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

using namespace kestrow;
using namespace std::chrono_literals;

namespace {

std::optional<framesharing::Description> findServer(const std::string& name, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        if (auto servers = framesharing::Directory::servers()) {
            for (auto& description : *servers) {
                if (framesharing::stringEntry(description, framesharing::serverNameKey) == name)
                    return std::move(description);
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: kestrow_output_receiver NAME SEED SECONDS\n";
        return 1;
    }
    std::string name = argv[1];
    auto seed = uint32_t(std::stoul(argv[2]));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoul(argv[3]));

    auto description = findServer(name, deadline);
    if (!description)
        return 1;
    auto client = framesharing::FrameClient::create(*description);
    if (!client)
        return 1;
    std::cout << "attached" << std::endl;

    std::optional<TestPattern::Mismatch> mismatch = TestPattern::Mismatch {};
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto surface = (*client)->newestSurface(); surface && (*client)->hasNewFrame()) {
            (*client)->markNewestFrameSeen();
            mismatch = TestPattern::firstMismatch(*surface, seed);
            if (!mismatch) {
                std::cout << "ok" << std::endl;
                return 0;
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    std::cout << "mismatch " << mismatch->x << " " << mismatch->y << std::endl;
    return 2;
}
