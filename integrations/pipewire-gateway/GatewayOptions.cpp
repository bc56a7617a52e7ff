/*
 * Turns the command line into GatewayOptions and answers which sources those options select.
 * parseGatewayOptions() first collects all arguments, then checks the combination, so the order of
 * options does not matter to the conflict checks. The gateway later asks shouldExport() and
 * isCamera() about each server it sees.
 */
#include "GatewayOptions.hpp"

#include "tools/support/ToolSupport.hpp"

#include <algorithm>
#include <iostream>

namespace kestrow::pipewire {

// A const at namespace scope would be private to this file; the extern declaration in the header
// is what lets other files use it. The option list is kept in step with the parser below by hand.
const char* const gatewayUsage = R"(Usage: kestrow-pipewire [options]

Shows the frame-sharing sources you name to PipeWire as video source nodes (each frame copied
once, whole, into PipeWire's buffers), and makes the PipeWire video nodes you name into
frame-sharing sources. Runs until interrupted; follows sources as they come and go and rejoins
PipeWire when it restarts. Nothing is exported or imported unless you ask: give at least one of
--export, --camera, --export-all and --import.

  --export NAME    export this source (server name or UUID); may be repeated
  --camera NAME    export this source as a camera (media.role Camera), so that applications
                   that take cameras through PipeWire list it; may be repeated
  --export-all     export every source, as it appears. Any PipeWire client, sandboxed
                   applications with PipeWire access included, can then read every source,
                   sandboxed Kestrow clients' outputs included: name only what you mean to share.
  --no-export      export nothing; the default, accepted for older command lines (with --import)
  --import NODE    make the PipeWire video node NODE (node.name or object.serial) a frame-sharing
                   source; may be repeated. Every frame-sharing client of this user, sandboxed
                   Kestrow clients included, can then see it: name only what you mean to share.
  --version        print the version
  -h, --help       show this help
)";

namespace {

// Matches whole strings, case included, against either the name or the UUID, so "Cam" does not
// select "Camera". An empty list matches nothing.
bool names(const std::vector<std::string>& list, std::string_view serverName, std::string_view uuid)
{
    return std::ranges::any_of(list, [&](const std::string& name) { return name == serverName || name == uuid; });
}

} // namespace

bool GatewayOptions::shouldExport(std::string_view serverName, std::string_view uuid) const
{
    // Cameras count as selected by themselves, so --camera NAME needs no --export NAME beside it.
    return exportAll || names(exports, serverName, uuid) || names(cameras, serverName, uuid);
}

bool GatewayOptions::isCamera(std::string_view serverName, std::string_view uuid) const
{
    return names(cameras, serverName, uuid);
}

std::variant<GatewayOptions, int> parseGatewayOptions(int argc, char** argv)
{
    const ToolSupport tool("kestrow-pipewire", gatewayUsage);
    GatewayOptions options;
    bool exportNothing = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // Standard options end parsing as soon as they are reached, before the combination checks,
        // so --help works even beside conflicting options. An unknown argument ahead of it is
        // still reported first.
        if (auto status = tool.answerStandardOption(argument))
            return *status;
        if (argument == "--no-export") {
            exportNothing = true;
            continue;
        }
        if (argument == "--export-all") {
            options.exportAll = true;
            continue;
        }
        std::vector<std::string>* list = argument == "--export" ? &options.exports
            : argument == "--camera"                             ? &options.cameras
            : argument == "--import"                             ? &options.imports
                                                                 : nullptr;
        if (!list)
            return tool.badUsage("unknown argument '" + std::string(argument) + "'");
        if (i + 1 >= argc)
            return tool.badUsage(std::string(argument) + " wants a name");
        // Takes the next argument whatever it looks like and steps over it: in "--export A
        // --import B", A is read at i = 1 and moves i to 2, and the loop goes on at 3 with
        // --import. "--export --help" therefore names a source called --help.
        list->push_back(argv[++i]);
    }
    bool exportsNamed = !options.exports.empty() || !options.cameras.empty();
    // With --import alone, --no-export changes nothing; with no other option it falls through to
    // the "nothing to do" error below.
    if (exportNothing && (exportsNamed || options.exportAll))
        return tool.badUsage("--no-export cannot be combined with --export, --camera or --export-all");
    // --camera names which of all the sources are cameras; --export would say "only these".
    if (options.exportAll && !options.exports.empty())
        return tool.badUsage("--export-all cannot be combined with --export");
    // Tested after the conflicts, so a contradictory command line gets the more exact message.
    if (!exportsNamed && !options.exportAll && options.imports.empty())
        return tool.badUsage("nothing to do: name the sources to export with --export NAME or --camera NAME (or "
                             "export every source with --export-all), or the nodes to import with --import NODE");
    // Reached only once the options are accepted, so a usage error is not preceded by this
    // warning.
    if (options.exportAll)
        std::cerr << "kestrow-pipewire: warning: --export-all shows every frame-sharing source to PipeWire, "
                     "sandboxed Kestrow clients' outputs included. Any PipeWire client, sandboxed applications "
                     "with PipeWire access included, can then read every source: export only what you mean to "
                     "share, with --export NAME.\n";
    return options;
}

} // namespace kestrow::pipewire
