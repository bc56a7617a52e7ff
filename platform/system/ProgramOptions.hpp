#pragma once

// The options that every program of ours answers the same way, as Linux users expect: -h or
// --help prints the usage text and --version prints "<program> <version>", both to standard
// output, and the program then ends with status 0 having done nothing else. Usage errors end a
// program with status 2 and runtime failures with 1. Plain functions; call them first thing in
// main(), before anything with a side effect.

#include <initializer_list>
#include <optional>
#include <string_view>

namespace kestrow::system {

inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

// The project's version, as the build knows it.
std::string_view programVersion();

// Whether the argument asks for help or the version: the exit status (0) once the answer is
// printed, none when it is some other argument.
std::optional<int> answerStandardOption(std::string_view argument, std::string_view program, std::string_view usage);

// The same for each argument of a command line (argv[0] excluded), for programs that take no
// other options of their own or take them all and leave these two to this.
std::optional<int> answerStandardOptions(int argc, char** argv, std::string_view program, std::string_view usage);

// Reports a usage error as every program of ours does: "<program>: <message>", a blank line and the
// usage, on standard error (std::cerr). Returns exitUsage.
int refuseUsage(std::string_view program, std::string_view message, std::string_view usage);

// For programs whose options are all flags: the arguments (argv[0] excluded) are taken in order,
// and the first that is -h, --help or --version is answered (status 0), while the first that is
// none of these nor one of `accepted` is refused with refuseUsage ("unknown argument '…'", status
// 2). None when every argument is accepted and the program is to run.
std::optional<int> answerOrRefuseOptions(int argc, char** argv, std::string_view program, std::string_view usage,
    std::initializer_list<std::string_view> accepted);

} // namespace kestrow::system
