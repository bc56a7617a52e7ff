// kestrow-unit-files: a build tool that writes the systemd user units of a bundle's launch agent,
// exactly as the app would write them for that bundle (UnitFiles.hpp), so that the units a package
// ships and the ones the app recognises as its own cannot differ.
//
//   kestrow-unit-files AGENT_PLIST BUNDLE OUTPUT_FOLDER
//
// AGENT_PLIST is the bundle's KestrowAgent.plist (from the build tree), BUNDLE the absolute path
// where the bundle is installed, OUTPUT_FOLDER where <label>.socket and <label>.service go (made
// when missing). Exit status 0, 1 when the units cannot be made or written, 2 on a usage error.

#include "platform/launchagent/UnitFiles.hpp"
#include "platform/system/ProgramOptions.hpp"
#include "platform/system/System.hpp"

#include <cstdio>
#include <string>

namespace {

constexpr std::string_view usage = "Usage: kestrow-unit-files AGENT_PLIST BUNDLE OUTPUT_FOLDER\n";

int fail(const std::string& message)
{
    std::fprintf(stderr, "kestrow-unit-files: %s\n", message.c_str());
    return kestrow::system::exitFailure;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace kestrow;
    if (argc != 4)
        return system::refuseUsage("kestrow-unit-files", "three arguments expected", usage);
    auto agent = launchagent::AgentPropertyList::read(argv[1]);
    if (!agent)
        return fail(agent.error().description);
    auto units = launchagent::makeUnitFiles(*agent, argv[2]);
    if (!units)
        return fail(units.error());
    std::filesystem::path folder = argv[3];
    if (auto made = system::makeDirectories(folder.string(), 0755); !made)
        return fail("cannot make " + folder.string() + ": " + made.error().message());
    for (const auto& [name, text] : { std::pair(units->socketUnitName, units->socketUnit), std::pair(units->serviceUnitName, units->serviceUnit) }) {
        auto path = (folder / name).string();
        if (auto written = system::replaceFileAtomically(path, std::as_bytes(std::span(text)), 0644); !written)
            return fail("cannot write " + path + ": " + written.error().message());
    }
    return 0;
}
