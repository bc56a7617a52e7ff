// Which sources a command line exports: none unless asked, since any PipeWire client (sandboxed
// applications with PipeWire access included) can read an exported node. --export-all exports
// every source and says so on stderr; a command line with nothing to do is a usage error.

#include "GatewayOptions.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <set>
#include <sstream>

namespace kestrow::pipewire {
namespace {

struct Source {
    std::string serverName;
    std::string uuid;
};

// The sources a gateway would see, one of them known to the command lines only by its UUID.
const std::vector<Source> sources {
    { "Screen", "0d9b6a3e-5e47-4c1c-9f3e-2b8a1c7d4e01" },
    { "Camera", "5a1f2c3d-8b7e-4f60-a1d2-c3b4e5f60702" },
    { "Other", "9e8d7c6b-5a49-4382-b716-05f4e3d2c103" },
};

struct OptionsCase : kestrow::testing::NamedCase {
    std::vector<std::string> arguments;
    std::optional<int> status;      // none: the options are read
    std::set<std::string> exported; // by server name
    std::set<std::string> cameras;
    bool warns = false;
    std::string error = {};         // part of stderr after a usage error
};

// Takes what the parser writes to std::cout and std::cerr while it lives.
class CapturedOutput {
public:
    CapturedOutput() : m_out(std::cout.rdbuf(m_outText.rdbuf())), m_err(std::cerr.rdbuf(m_errText.rdbuf())) { }
    ~CapturedOutput()
    {
        std::cout.rdbuf(m_out);
        std::cerr.rdbuf(m_err);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string errors() const { return m_errText.str(); }

private:
    std::ostringstream m_outText;
    std::ostringstream m_errText;
    std::streambuf* m_out;
    std::streambuf* m_err;
};

class GatewayOptionsTest : public ::testing::TestWithParam<OptionsCase> { };

TEST_P(GatewayOptionsTest, ExportsOnlyWhatTheCommandLineAsksFor)
{
    std::vector<std::string> arguments { "kestrow-pipewire" };
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    CapturedOutput output;
    auto parsed = parseGatewayOptions(int(arguments.size()), argv.data());
    auto errors = output.errors();

    if (GetParam().status) {
        ASSERT_TRUE(std::holds_alternative<int>(parsed));
        EXPECT_EQ(std::get<int>(parsed), *GetParam().status);
        EXPECT_NE(errors.find(GetParam().error), std::string::npos) << errors;
        return;
    }
    ASSERT_TRUE(std::holds_alternative<GatewayOptions>(parsed)) << errors;
    const auto& options = std::get<GatewayOptions>(parsed);
    std::set<std::string> exported, cameras;
    for (const auto& source : sources) {
        if (options.shouldExport(source.serverName, source.uuid))
            exported.insert(source.serverName);
        if (options.isCamera(source.serverName, source.uuid))
            cameras.insert(source.serverName);
    }
    EXPECT_EQ(exported, GetParam().exported);
    EXPECT_EQ(cameras, GetParam().cameras);
    if (GetParam().warns) {
        EXPECT_NE(errors.find("warning"), std::string::npos) << errors;
        EXPECT_NE(errors.find("Any PipeWire client, sandboxed applications with PipeWire access included, can then read every source"),
            std::string::npos)
            << errors;
    } else {
        EXPECT_EQ(errors, "");
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLines, GatewayOptionsTest, ::testing::Values(
    OptionsCase { "NothingAsked", {}, 2, {}, {}, false, "nothing to do" },
    OptionsCase { "NoExportAlone", { "--no-export" }, 2, {}, {}, false, "nothing to do" },
    OptionsCase { "ImportOnlyExportsNothing", { "--import", "cam" }, std::nullopt, {}, {} },
    OptionsCase { "NoExportIsTheDefault", { "--no-export", "--import", "cam" }, std::nullopt, {}, {} },
    OptionsCase { "ExportByName", { "--export", "Screen" }, std::nullopt, { "Screen" }, {} },
    OptionsCase { "ExportByUuid", { "--export", sources[2].uuid, "--export", "Screen" }, std::nullopt, { "Other", "Screen" }, {} },
    OptionsCase { "CameraAloneExportsOnlyTheCamera", { "--camera", "Camera" }, std::nullopt, { "Camera" }, { "Camera" } },
    OptionsCase { "ExportAndCamera", { "--export", "Screen", "--camera", "Camera" }, std::nullopt, { "Screen", "Camera" }, { "Camera" } },
    OptionsCase { "ExportAllWarns", { "--export-all" }, std::nullopt, { "Screen", "Camera", "Other" }, {}, true },
    OptionsCase { "ExportAllWithCamera", { "--export-all", "--camera", "Camera" }, std::nullopt, { "Screen", "Camera", "Other" }, { "Camera" }, true },
    OptionsCase { "ExportAllWithExport", { "--export-all", "--export", "Screen" }, 2, {}, {}, false, "cannot be combined" },
    OptionsCase { "NoExportWithExportAll", { "--no-export", "--export-all" }, 2, {}, {}, false, "cannot be combined" },
    OptionsCase { "NoExportWithCamera", { "--camera", "Camera", "--no-export" }, 2, {}, {}, false, "cannot be combined" }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::pipewire
