/*
 * Turns a command's words into options, flags and files, checked against the syntax that the
 * command passes in, and gives the commands one way to report errors. parseCommandLine walks the
 * words once; at the first that does not fit it prints the message and hands back an exit status,
 * which the command returns as its own. The number of files is checked only after the walk.
 */
#include "tools/kestrow-codesign/CommandLine.hpp"

#include "tools/support/ToolSupport.hpp"

#include <algorithm>
#include <iostream>

namespace kestrow::codesigntool {

const char* const usageText = R"(usage:
  kestrow-codesign sign --cert <leaf.pem> --key <key.pem> [--chain <certs.pem>]
                        --identifier <id> [--entitlements <plist>] [--quiet] <executable>
      Signs the executable in place and says what it signed and whether this machine trusts it.
  kestrow-codesign verify [--requirement <text>] <executable>
      Checks the signature, that its chain ends at a trusted anchor, and the requirement;
      says why when it fails.
  kestrow-codesign display <executable>
      Shows what the signature says: identifier, team, anchor, chain and entitlements.
  kestrow-codesign anchors
      Lists the anchor folders and the certificates trusted from each.
  kestrow-codesign trust --user <ca.pem>
      Trusts a development CA for the current user (copied into the user's anchor folder).
  kestrow-codesign trust --system <ca.pem>
      Trusts it for every user of this machine (/etc/kestrow/anchors; run as root).
  kestrow-codesign --help | --version

Exit status: 0 on success, 1 when the work fails (a signature that is missing, damaged,
untrusted or does not meet the requirement; a file or certificate that cannot be used), 2 for a
usage error.
)";

namespace {

const ToolSupport tool("kestrow-codesign", usageText);

} // namespace

int fail(const std::string& message)
{
    return tool.fail(message);
}

int badUsage(const std::string& message)
{
    return tool.badUsage(message);
}

// Null means the option was not given; an empty value gives a pointer to an empty string. The
// pointer leads into the map, so it holds only while this CommandLine lives and the entry stays.
const std::string* CommandLine::option(const std::string& name) const
{
    auto entry = options.find(name);
    return entry == options.end() ? nullptr : &entry->second;
}

std::expected<CommandLine, int> parseCommandLine(const std::vector<std::string>& words, const CommandSyntax& syntax)
{
    auto listed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    CommandLine line;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "-h" || word == "--help") {
            std::cout << usageText;
            return std::unexpected(exitSuccess);
        }
        // Only two dashes mark an option: "-x" counts as a file, and "--cert=a.pem" is looked up
        // as the name "cert=a.pem", which is not listed.
        if (!word.starts_with("--")) {
            line.files.push_back(word);
            continue;
        }
        std::string name = word.substr(2);
        if (listed(syntax.flags, name)) {
            line.flags.insert(name);
        } else if (!listed(syntax.options, name)) {
            return std::unexpected(badUsage("unknown option " + word));
        } else if (i + 1 == words.size()) {
            return std::unexpected(badUsage(word + " needs a value"));
        } else {
            // Takes the next word whatever it looks like and steps over it, so a value may begin
            // with dashes. A repeated option keeps its last value.
            line.options[name] = words[++i];
        }
    }
    if (line.files.size() < syntax.files)
        return std::unexpected(badUsage(syntax.files == 1 ? "no file given" : "too few files given"));
    if (line.files.size() > syntax.files)
        return std::unexpected(badUsage(syntax.files == 0 ? "this command takes no file" : "more than one file given"));
    return line;
}

} // namespace kestrow::codesigntool
