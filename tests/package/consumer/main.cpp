// Publishes a changing colour as "Example" and prints the frame sources on the machine, for a few
// seconds (the first argument; 5 when absent). Built against the installed kit by the package test.

#include "kit/KestrowKit.hpp"
#include "platform/gpu/CpuCommandBuffer.hpp"
#include "platform/gpu/CpuTexture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace kestrow;

int main(int argc, char** argv)
{
    // The deployment's values (the app bundle's BridgeConfiguration.plist holds them).
    BridgeConfiguration configuration("KESTROWDEV.org.kestrow.bridge", "KESTROWDEV", "org.kestrow.KestrowService",
        std::nullopt);
    auto client = BridgeClient::create(configuration, [] { return true; });
    client->onSources = [](std::vector<BridgeSource> sources, bool connected) {
        std::printf("%zu sources%s\n", sources.size(), connected ? "" : " (not connected)");
        for (const auto& source : sources)
            std::printf("  %s: %s\n", source.applicationName.c_str(), source.serverName.c_str());
    };
    client->start();

    auto device = gpu::CpuDevice::create();
    auto output = client->makeOutput("Example");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 5);
    for (unsigned shade = 0; std::chrono::steady_clock::now() < end; ++shade) {
        dispatch::drainMain(); // onSources runs here
        auto frame = output->nextFrame(device, 640, 360);
        if (!frame) { // no receiver yet, or the previous frame is still on its way
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
            continue;
        }
        auto commands = device->newCpuCommandBuffer();
        auto texture = std::static_pointer_cast<gpu::CpuTexture>(frame->texture());
        commands->encode([texture, shade] { std::ranges::fill(texture->bytes(), std::byte(shade)); });
        frame->publish(commands);
        commands->commit();
    }
    return 0;
}
