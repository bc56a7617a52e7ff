#pragma once

// What the user asked kestrow-pipewire to do, read from its command line.
//
// Nothing is exported unless asked: an exported node can be read by any PipeWire client,
// sandboxed applications with PipeWire access included, and a source may be a sandboxed Kestrow
// client's output. So sources are exported only when named (--export, --camera) or all at once
// with --export-all, which warns on stderr about what that opens up. A command line that neither
// exports nor imports anything is a usage error.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrow::pipewire {

struct GatewayOptions {
    // Sources to export, by server name or UUID.
    std::vector<std::string> exports;
    // Sources exported as cameras (exported whether or not `exports` names them too).
    std::vector<std::string> cameras;
    // Every source is exported; `cameras` still says which are cameras.
    bool exportAll = false;
    // PipeWire nodes to import, by node.name or object.serial.
    std::vector<std::string> imports;

    bool shouldExport(std::string_view serverName, std::string_view uuid) const;
    bool isCamera(std::string_view serverName, std::string_view uuid) const;
};

extern const char* const gatewayUsage;

// The options, or the exit status to end with at once: 0 after --help or --version, 2 after a
// usage error (with a message and the usage on stderr). --export-all's warning goes to stderr
// here, before anything is exported.
std::variant<GatewayOptions, int> parseGatewayOptions(int argc, char** argv);

} // namespace kestrow::pipewire
