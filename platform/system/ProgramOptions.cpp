/*
 * Matches arguments against the standard options and returns an exit status for the caller to end
 * with; nothing here exits.
 */
#include "platform/system/ProgramOptions.hpp"

#include <cstdio>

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
        // A string_view need not end in NUL, so each length is passed as the precision.
        std::printf("%.*s %.*s\n", int(program.size()), program.data(), int(programVersion().size()), programVersion().data());
        std::fflush(stdout);
        return 0;
    }
    return std::nullopt;
}

std::optional<int> answerStandardOptions(int argc, char** argv, std::string_view program, std::string_view usage)
{
    // The first match wins: with "--version --help" only the version is printed.
    for (int i = 1; i < argc; ++i)
        if (auto status = answerStandardOption(argv[i], program, usage))
            return status;
    return std::nullopt;
}

} // namespace kestrow::system
