#pragma once

// The command line of kestrow-codesign: its usage text, its exit statuses, and the parser that
// every command shares. A command takes options with a value ("--name value"), flags ("--name")
// and a fixed number of positional arguments (files). -h or --help anywhere prints the usage and
// ends the tool with 0; anything else that does not fit is a usage error (status 2).

#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kestrow::codesigntool {

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;  // the work failed: a file, a signature, a certificate
inline constexpr int exitUsage = 2;    // the command line is wrong

extern const char* const usageText;

// Prints "kestrow-codesign: <message>" on standard error and returns exitFailure.
int fail(const std::string& message);
// The same followed by the usage, returning exitUsage.
int badUsage(const std::string& message);

struct CommandLine {
    std::map<std::string, std::string> options;
    std::set<std::string> flags;
    std::vector<std::string> files;

    const std::string* option(const std::string& name) const;
    bool flag(const std::string& name) const { return flags.contains(name); }
};

struct CommandSyntax {
    std::vector<std::string> options;  // names of options that take a value
    std::vector<std::string> flags;
    size_t files = 1;
};

// The parsed words, or the status to end the tool with (after printing the usage).
std::expected<CommandLine, int> parseCommandLine(const std::vector<std::string>& words, const CommandSyntax& syntax);

} // namespace kestrow::codesigntool
