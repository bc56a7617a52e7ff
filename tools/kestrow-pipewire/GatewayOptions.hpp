#pragma once

// What the user asked kestrow-pipewire to do, read from its command line.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrow::pipewire {

struct GatewayOptions {
    // Sources to export, by server name or UUID; empty: every source.
    std::vector<std::string> exports;
    // Sources exported as cameras (exported whatever `exports` says).
    std::vector<std::string> cameras;
    bool exportNothing = false;
    // PipeWire nodes to import, by node.name or object.serial.
    std::vector<std::string> imports;

    bool shouldExport(std::string_view serverName, std::string_view uuid) const;
    bool isCamera(std::string_view serverName, std::string_view uuid) const;
};

extern const char* const gatewayUsage;

// The options, or the exit status to end with at once: 0 after --help or --version, 2 after a
// usage error (with a message and the usage on stderr).
std::variant<GatewayOptions, int> parseGatewayOptions(int argc, char** argv);

} // namespace kestrow::pipewire
