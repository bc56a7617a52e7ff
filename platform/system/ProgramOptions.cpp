/*
 * Answers help and version requests and turns a bad command line into a message and an exit
 * status. Both scans of a whole command line go through answerStandardOption and stop at the first
 * argument that yields a status. An empty optional means the program should go on. Nothing here
 * ends the process, so the caller must return the status itself.
 */
#include "platform/system/ProgramOptions.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

namespace kestrow::system {

std::string_view programVersion()
{
    return KESTROW_VERSION;
}

std::optional<int> answerStandardOption(std::string_view argument, std::string_view program, std::string_view usage)
{
    if (argument == "-h" || argument == "--help") {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (argument == "--version") {
        // A string_view need not end in a NUL, so each length is passed as the precision, which
        // printf takes as an int.
        std::printf("%.*s %.*s\n", int(program.size()), program.data(), int(programVersion().size()), programVersion().data());
        std::fflush(stdout);
        return 0;
    }
    return std::nullopt;
}

std::optional<int> answerStandardOptions(int argc, char** argv, std::string_view program, std::string_view usage)
{
    // Other arguments are passed over, so "--bad --help" still prints the usage and returns 0.
    for (int i = 1; i < argc; ++i)
        if (auto status = answerStandardOption(argv[i], program, usage))
            return status;
    return std::nullopt;
}

int refuseUsage(std::string_view program, std::string_view message, std::string_view usage)
{
    // Through std::cerr, where the tools write their other complaints, so that a program that
    // points the stream elsewhere (a test that reads what a parser says) gets the refusal too.
    std::cerr << program << ": " << message << "\n\n" << usage << std::flush;
    return exitUsage;
}

std::optional<int> answerOrRefuseOptions(int argc, char** argv, std::string_view program, std::string_view usage,
    std::initializer_list<std::string_view> accepted)
{
    // Order decides: with only "--quiet" accepted, "--quiet --bad --help" is refused at "--bad"
    // with status 2, while "--help --bad" prints the usage and returns 0.
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (auto status = answerStandardOption(argument, program, usage))
            return status;
        if (std::ranges::find(accepted, argument) == accepted.end())
            return refuseUsage(program, "unknown argument '" + std::string(argument) + "'", usage);
    }
    return std::nullopt;
}

} // namespace kestrow::system
