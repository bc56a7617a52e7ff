// kestrow-pipewire: shows frame-sharing sources to PipeWire as video nodes and makes the PipeWire
// nodes the user names into frame-sharing sources. See Gateway.hpp.

#include "Gateway.hpp"
#include "GatewayOptions.hpp"
#include "tools/support/ToolSupport.hpp"

#include <pipewire/pipewire.h>

#include <iostream>

using namespace kestrow::pipewire;

int main(int argc, char** argv)
{
    auto parsed = parseGatewayOptions(argc, argv);
    if (auto* status = std::get_if<int>(&parsed))
        return *status;
    const ToolSupport tool("kestrow-pipewire", gatewayUsage);

    pw_init(nullptr, nullptr);
    int status = 0;
    {
        auto gateway = Gateway::create(std::get<GatewayOptions>(std::move(parsed)));
        if (!gateway) {
            status = tool.fail(gateway.error());
        } else {
            std::cout << "Connected to PipeWire. Ctrl-C stops." << std::endl;
            (*gateway)->run();
            std::cout << "Stopped." << std::endl;
        }
    }
    pw_deinit();
    return status;
}
