#pragma once

// Shared by the command-line tools, the demo's programs and the PipeWire gateway: one way to
// report a failure (exit status 1) or a usage error (exit status 2, followed by the usage text,
// as system::refuseUsage words it for every program of ours) on stderr, prefixed with the tool's
// name, and a strict parser for the numbers given on the command line.

#include "platform/system/ProgramOptions.hpp"
#include "platform/system/System.hpp"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

class ToolSupport {
public:
    ToolSupport(std::string_view name, std::string_view usage) : m_name(name), m_usage(usage) { }

    int fail(const std::string& message) const
    {
        std::cerr << m_name << ": " << message << "\n";
        return kestrow::system::exitFailure;
    }

    int badUsage(const std::string& message) const { return kestrow::system::refuseUsage(m_name, message, m_usage); }

    // -h, --help and --version answered (status 0), or none for any other argument.
    std::optional<int> answerStandardOption(std::string_view argument) const
    {
        return kestrow::system::answerStandardOption(argument, m_name, m_usage);
    }

    // The frame servers live in the session's runtime directory, which the framework finds as
    // system::sessionRuntimeDirectory does: without XDG_RUNTIME_DIR, /run/user/<uid> where the
    // login manager made it (a tool run by su, cron or ssh still reaches the session's servers).
    // Without either the framework falls back to a private folder that no session program uses,
    // where the tool would find nothing and say so as if the session had no servers: a failure,
    // said plainly. userRuntimeRoot stands for /run/user in tests.
    std::optional<int> requireSessionRuntime(std::string_view userRuntimeRoot = "/run/user") const
    {
        if (kestrow::system::sessionRuntimeDirectory(userRuntimeRoot))
            return std::nullopt;
        return fail("XDG_RUNTIME_DIR is not set, nor is there a runtime directory of this user's in "
            + std::string(userRuntimeRoot) + ", so this is not run in a user session and cannot reach its "
            + "frame servers (a login session sets it, usually to /run/user/<uid>)");
    }

    // Walks the command line as "--option value" pairs, handing each to option(argument, value),
    // which returns an exit status to end the tool with, or none to go on. -h, --help and
    // --version are answered and end it with 0. Returns none when every pair was taken.
    template<typename F>
    std::optional<int> parseOptions(int argc, char** argv, F&& option) const
    {
        for (int i = 1; i < argc; ++i) {
            std::string_view argument = argv[i];
            if (auto status = answerStandardOption(argument))
                return status;
            if (i + 1 >= argc)
                return badUsage("unknown argument or missing value: '" + std::string(argument) + "'");
            if (auto status = option(argument, std::string(argv[++i])))
                return status;
        }
        return std::nullopt;
    }

    // The whole of text as a number of type T, or none (no sign, no spaces, no trailing text).
    template<typename T>
    static std::optional<T> parseNumber(std::string_view text)
    {
        T value {};
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return value;
    }

private:
    std::string_view m_name;
    std::string_view m_usage;
};
