// The tools refuse to run outside a user session, where they would find no frame server and say
// so as if the session had none; a session is found where the framework finds it, so that a tool
// run without XDG_RUNTIME_DIR (su, cron, ssh) still reaches the servers of the user's session in
// /run/user/<uid>.

#include "tools/support/ToolSupport.hpp"

#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class RequireSessionRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
            m_saved = runtime;
        ::unsetenv("XDG_RUNTIME_DIR");
    }

    void TearDown() override
    {
        if (m_saved)
            ::setenv("XDG_RUNTIME_DIR", m_saved->c_str(), 1);
    }

    // What the tool answers with /run/user standing at root.
    std::optional<int> answer() const { return tool.requireSessionRuntime(root.path().string()); }

    kestrow::testing::TemporaryDirectory root;
    const ToolSupport tool { "kestrow-fs-list", "Usage: kestrow-fs-list\n" };
    fs::path own = root.path() / std::to_string(::geteuid());

private:
    std::optional<std::string> m_saved;
};

TEST_F(RequireSessionRuntimeTest, TheVariableIsASession)
{
    ::setenv("XDG_RUNTIME_DIR", root.path().c_str(), 1);
    EXPECT_EQ(answer(), std::nullopt);
}

TEST_F(RequireSessionRuntimeTest, WithoutTheVariableTheUsersPrivateFolderUnderRunUserIsASession)
{
    fs::create_directory(own);
    fs::permissions(own, fs::perms::owner_all);
    EXPECT_EQ(answer(), std::nullopt);
}

TEST_F(RequireSessionRuntimeTest, WithoutEitherTheToolFailsAndSaysWhy)
{
    ::testing::internal::CaptureStderr();
    auto status = answer();
    auto said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kestrow::system::exitFailure);
    EXPECT_NE(said.find("kestrow-fs-list: XDG_RUNTIME_DIR is not set"), std::string::npos) << said;
}

} // namespace
