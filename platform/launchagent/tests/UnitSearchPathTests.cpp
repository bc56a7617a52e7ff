/*
 * Checks which folders a user's systemd manager searches for units, and which file is picked from
 * them. The fixture points the XDG variables into a temporary folder, so that ofUser, which takes
 * its list from the environment, gives paths the tests can predict. The lookup test instead hands
 * a short folder list to the constructor and adds files and links between its queries. The mask
 * test needs no search path, as isMask judges a single file.
 */
#include "platform/launchagent/UnitSearchPath.hpp"

#include "platform/system/testing/TestSupport.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

namespace kestrow::launchagent {
namespace {

namespace fs = std::filesystem;

// The environment that decides the search path, in a temporary folder, restored afterwards.
class UnitSearchPathTest : public ::testing::Test {
protected:
    // Saves before it sets: a variable that was not there gets no entry in m_saved, which is how
    // TearDown knows to unset it.
    void SetUp() override
    {
        for (const char* name : variables)
            if (const char* value = std::getenv(name))
                m_saved[name] = value;
        fs::create_directories(root.path() / "run");
        // The mode of a new folder depends on the umask, while the XDG rules want the runtime
        // directory open to its owner alone, 0700.
        fs::permissions(root.path() / "run", fs::perms::owner_all);
        set("XDG_CONFIG_HOME", "config");
        set("XDG_DATA_HOME", "data");
        set("XDG_RUNTIME_DIR", "run");
        ::setenv("XDG_CONFIG_DIRS", (path("etc-a").string() + ":relative:" + path("etc-b").string()).c_str(), 1);
        ::setenv("XDG_DATA_DIRS", path("share").c_str(), 1);
        ::unsetenv("SYSTEMD_UNIT_PATH");
    }

    void TearDown() override
    {
        for (const char* name : variables) {
            if (auto saved = m_saved.find(name); saved != m_saved.end())
                ::setenv(name, saved->second.c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

    fs::path path(const std::string& relative) const { return root.path() / relative; }
    void set(const char* variable, const std::string& relative) { ::setenv(variable, path(relative).c_str(), 1); }

    // A unit file (or link) at folder/name, made with its folder.
    void writeUnit(const fs::path& folder, const std::string& name, const std::string& text = "[Unit]\n")
    {
        fs::create_directories(folder);
        std::ofstream(folder / name) << text;
    }

    testing::TemporaryDirectory root;

private:
    // A variable that a test sets must be listed here, or its value stays for later tests in the
    // process.
    static constexpr const char* variables[] = { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_DIRS",
        "XDG_DATA_DIRS", "SYSTEMD_UNIT_PATH", "HOME" };
    std::map<std::string, std::string> m_saved;
};

// systemd.unit(5), "User Unit Search Path": the user's folder comes after the manager's own and
// before every folder of the system; a relative XDG entry is ignored.
TEST_F(UnitSearchPathTest, TheUsersPathListsTheFoldersInTheManagersOrder)
{
    auto search = UnitSearchPath::ofUser();
    // The relative entry between etc-a and etc-b leaves no trace. Under the temporary folder only
    // run was created, so folders that do not exist are listed too.
    std::vector<fs::path> expected { path("config/systemd/user.control"), path("run/systemd/user.control"),
        path("run/systemd/transient"), path("run/systemd/generator.early"), path("config/systemd/user"),
        path("etc-a/systemd/user"), path("etc-b/systemd/user"), "/etc/systemd/user", path("run/systemd/user"),
        "/run/systemd/user", path("run/systemd/generator"), path("data/systemd/user"), path("share/systemd/user"),
        "/usr/local/lib/systemd/user", "/usr/lib/systemd/user", path("run/systemd/generator.late") };
    EXPECT_EQ(search.folders(), expected);
    EXPECT_EQ(search.userFolder(), path("config/systemd/user"));
}

TEST_F(UnitSearchPathTest, SystemdUnitPathReplacesTheListAndAnEmptyLastEntryAppendsIt)
{
    ::setenv("SYSTEMD_UNIT_PATH", (path("a").string() + ":" + path("b").string()).c_str(), 1);
    EXPECT_EQ(UnitSearchPath::ofUser().folders(), (std::vector<fs::path> { path("a"), path("b") }));
    ::setenv("SYSTEMD_UNIT_PATH", (path("a").string() + ":").c_str(), 1);
    auto appended = UnitSearchPath::ofUser().folders();
    // Guards the reads below: were the trailing colon ignored, the list would hold only a.
    ASSERT_GT(appended.size(), 2u);
    EXPECT_EQ(appended[0], path("a"));
    EXPECT_EQ(appended.back(), path("run/systemd/generator.late"));
}

// What the manager loads is the first file of the name; below the user's folder is what it would
// load if the user's folder had none; any folder's .wants/ enables.
TEST_F(UnitSearchPathTest, TheFirstFileOfANameIsTheOneLoadedAndAnyWantsFolderEnablesIt)
{
    UnitSearchPath search({ path("early"), path("user"), path("etc"), path("lib") }, path("user"));
    EXPECT_EQ(search.find("a.socket"), std::nullopt);
    writeUnit(path("lib"), "a.socket");
    writeUnit(path("user"), "a.socket");
    EXPECT_EQ(search.find("a.socket"), path("user/a.socket"));
    // Only etc and lib come after the user's folder; etc has no such file, so the answer is lib.
    EXPECT_EQ(search.findBelowUserFolder("a.socket"), path("lib/a.socket"));
    fs::create_directories(path("early"));
    // The target does not exist, so find has to look at the link itself; a check that follows
    // links would skip it and return the user's file.
    fs::create_symlink(path("nowhere"), path("early/a.socket"));
    EXPECT_EQ(search.find("a.socket"), path("early/a.socket")) << "a dangling link still hides the others";

    EXPECT_FALSE(search.isWantedBy("sockets.target", "a.socket"));
    // etc is neither the user's folder nor the one that holds the unit, so a search of those two
    // alone would miss the link.
    fs::create_directories(path("etc/sockets.target.wants"));
    fs::create_symlink(path("lib/a.socket"), path("etc/sockets.target.wants/a.socket"));
    EXPECT_TRUE(search.isWantedBy("sockets.target", "a.socket"));
    EXPECT_FALSE(search.isWantedBy("default.target", "a.socket"));
}

TEST_F(UnitSearchPathTest, ALinkToDevNullOrAnEmptyFileMasksAUnit)
{
    writeUnit(path("u"), "unit.socket");
    writeUnit(path("u"), "empty.socket", "");
    fs::create_symlink("/dev/null", path("u/masked.socket"));
    // Being a link is not enough to mask: this one leads to a file with text in it.
    fs::create_symlink(path("u/unit.socket"), path("u/alias.socket"));
    EXPECT_FALSE(UnitSearchPath::isMask(path("u/unit.socket")));
    EXPECT_TRUE(UnitSearchPath::isMask(path("u/empty.socket")));
    EXPECT_TRUE(UnitSearchPath::isMask(path("u/masked.socket")));
    EXPECT_FALSE(UnitSearchPath::isMask(path("u/alias.socket")));
}

} // namespace
} // namespace kestrow::launchagent
