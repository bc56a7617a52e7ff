/*
 * Turns the command line into a GatewayOptions and answers, for a given source, whether it is
 * exported and whether it is a camera. Parsing walks the arguments once, ends early with an exit
 * status on help, version or bad usage, and checks how options combine only after the last
 * argument. Both queries read the parsed lists and change nothing.
 */
#include "GatewayOptions.hpp"

#include "ToolSupport.hpp"

#include <algorithm>
#include <iostream>

#ifndef KESTROW_VERSION
// Has to be a string literal: --version joins it to its neighbours by literal concatenation.
#define KESTROW_VERSION "unknown"
#endif

namespace kestrow::pipewire {

const char* const gatewayUsage = R"(Usage: kestrow-pipewire [options]

Shows frame-sharing sources to PipeWire as video source nodes (no pixel is copied), and makes
the PipeWire video nodes you name into frame-sharing sources. Runs until interrupted; follows
sources as they come and go and rejoins PipeWire when it restarts.

  --export NAME    export only this source (server name or UUID); may be repeated.
                   Without --export every source is exported.
  --camera NAME    export this source as a camera (media.role Camera), so that applications
                   that take cameras through PipeWire list it; may be repeated
  --no-export      export nothing (with --import)
  --import NODE    make the PipeWire video node NODE (node.name or object.serial) a frame-sharing
                   source; may be repeated. Every frame-sharing client of this user, sandboxed
                   Kestrow clients included, can then see it: name only what you mean to share.
  --version        print the version
  -h, --help       show this help
)";

namespace {

bool names(const std::vector<std::string>& list, std::string_view serverName, std::string_view uuid)
{
    return std::ranges::any_of(list, [&](const std::string& name) { return name == serverName || name == uuid; });
}

} // namespace

bool GatewayOptions::shouldExport(std::string_view serverName, std::string_view uuid) const
{
    // Tested first, because an empty exports list would otherwise mean every source.
    if (exportNothing)
        return false;
    // A camera counts as named: "--export a --camera b" exports a and b, while "--camera b" alone
    // leaves exports empty and so exports every source.
    return exports.empty() || names(exports, serverName, uuid) || names(cameras, serverName, uuid);
}

bool GatewayOptions::isCamera(std::string_view serverName, std::string_view uuid) const
{
    return names(cameras, serverName, uuid);
}

std::variant<GatewayOptions, int> parseGatewayOptions(int argc, char** argv)
{
    const ToolSupport tool("kestrow-pipewire", gatewayUsage);
    GatewayOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            std::cout << gatewayUsage;
            return 0;
        }
        if (argument == "--version") {
            std::cout << "kestrow-pipewire " KESTROW_VERSION "\n";
            return 0;
        }
        if (argument == "--no-export") {
            options.exportNothing = true;
            continue;
        }
        // Options that take a name differ only in the list they fill; null marks an unknown
        // argument.
        std::vector<std::string>* list = argument == "--export" ? &options.exports
            : argument == "--camera"                             ? &options.cameras
            : argument == "--import"                             ? &options.imports
                                                                 : nullptr;
        if (!list)
            return tool.badUsage("unknown argument '" + std::string(argument) + "'");
        if (i + 1 >= argc)
            return tool.badUsage(std::string(argument) + " wants a name");
        // The next argument is taken as it stands, even if it starts with dashes, and the loop
        // then steps past it.
        list->push_back(argv[++i]);
    }
    // Checked after the loop so that the order of the options does not matter.
    if (options.exportNothing && (!options.exports.empty() || !options.cameras.empty()))
        return tool.badUsage("--no-export cannot be combined with --export or --camera");
    if (options.exportNothing && options.imports.empty())
        return tool.badUsage("--no-export leaves nothing to do without --import");
    return options;
}

} // namespace kestrow::pipewire
