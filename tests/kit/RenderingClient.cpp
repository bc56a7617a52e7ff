// A client application as a new one is written: it polls the source list and, like a render loop,
// asks for an output's next frame and an input's texture about 60 times a second, against the
// development configuration's service. It runs until its standard input ends or brings a line.
//
// It reports on standard output, with the time of the steady clock in nanoseconds:
//   attempt <ns>                    canConnect was asked: the kit is about to open a connection
//   sources <count> <connected> <ns> onSources was called (connected is 1 or 0)

#include "kit/KestrowKit.hpp"
#include "platform/codesign/DevelopmentConfiguration.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <unistd.h>

using namespace kestrow;

namespace {

int64_t now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::mutex output;

template<typename... Values>
void say(const char* format, Values... values)
{
    std::lock_guard lock(output);
    std::printf(format, values...);
    std::fflush(stdout);
}

} // namespace

int main()
{
    BridgeConfiguration configuration(KESTROW_APP_GROUP, KESTROW_TEAM_ID, KESTROW_SERVICE_BUNDLE_ID, std::nullopt);
    auto client = BridgeClient::create(configuration, [] {
        say("attempt %" PRId64 "\n", now());
        return true;
    });
    client->onSources = [](std::vector<BridgeSource> sources, bool connected) {
        say("sources %zu %d %" PRId64 "\n", sources.size(), connected ? 1 : 0, now());
    };
    client->start();

    auto device = gpu::CpuDevice::create();
    auto output = client->makeOutput("Rendering");
    pollfd input { STDIN_FILENO, POLLIN, 0 };
    // A frame every 16 ms, until the test says to stop.
    while (::poll(&input, 1, 16) == 0) {
        dispatch::drainMain();
        output->nextFrame(device, 64, 32);
        client->inputTexture("00000000-0000-0000-0000-000000000000", device);
    }
    return 0;
}
