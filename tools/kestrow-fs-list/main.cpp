// kestrow-fs-list: prints the frame servers of this session, in the order they appeared.

#include "tools/support/ToolSupport.hpp"

#include "platform/framesharing/Directory.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>

using namespace kestrow::framesharing;

namespace {

// Reads the session's server directory once and prints what it finds, either as a table or as
// JSON. The arguments are settled first and the session runtime is required only then, so help and
// usage errors are answered without a session. The table takes three entries of each description
// and passes them through printable; the JSON form writes every entry.
constexpr const char* usage = R"(Usage: kestrow-fs-list [--json]

Lists the frame servers of this session in the order they appeared: UUID, application and
server name.

  --json      print a JSON array of the servers' full descriptions instead of a table
  -h, --help  show this help
  --version   show the version
)";

// Names come from other programs: control characters would steer the terminal, so they are
// shown as '?'.
std::string printable(std::string_view text)
{
    std::string shown;
    // Unsigned, because the bytes of UTF-8 text above 0x7f would be negative as a signed char,
    // fall below 0x20 and turn into '?'.
    for (unsigned char c : text)
        shown += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return shown;
}

void printTable(const std::vector<Description>& servers)
{
    if (servers.empty()) {
        std::cout << "No frame servers.\n";
        return;
    }
    std::printf("%-36s  %-24s  %s\n", "UUID", "APPLICATION", "SERVER");
    for (const auto& description : servers) {
        // A missing entry shows as "-", while an empty one stays blank. The widths pad but never
        // cut, so a long name pushes its row to the right.
        std::printf("%-36s  %-24s  %s\n", printable(stringEntry(description, uuidKey).value_or("-")).c_str(),
            printable(stringEntry(description, applicationNameKey).value_or("-")).c_str(),
            printable(stringEntry(description, serverNameKey).value_or("-")).c_str());
    }
}

void printJson(const std::vector<Description>& servers)
{
    // Made an array explicitly, so that an empty list prints as [] and not as null.
    auto array = nlohmann::json::array();
    for (const auto& description : servers) {
        auto object = nlohmann::json::object();
        for (const auto& [key, value] : description)
            std::visit([&](const auto& v) { object[key] = v; }, value);
        array.push_back(std::move(object));
    }
    // With the default handler dump throws on invalid UTF-8, which a foreign name may contain;
    // replace writes U+FFFD instead.
    std::cout << array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

} // namespace

int main(int argc, char** argv)
{
    const ToolSupport tool("kestrow-fs-list", usage);
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (auto status = tool.answerStandardOption(argument))
            return *status;
        if (argument == "--json") {
            json = true;
            continue;
        }
        return tool.badUsage("unknown argument '" + std::string(argument) + "'");
    }
    if (auto status = tool.requireSessionRuntime())
        return *status;

    auto servers = Directory::servers();
    if (!servers)
        return tool.fail("cannot read the frame-server directory: " + servers.error().message());
    if (json)
        printJson(*servers);
    else
        printTable(*servers);
    return 0;
}
