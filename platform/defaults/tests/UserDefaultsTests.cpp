/*
 * Exercises UserDefaults against real files in a temporary directory: values written and read
 * back, files that read as absent, permissions, the default location and the domain rules. The
 * fixture builds a new UserDefaults for each access, so a value can pass from a write to a later
 * read only through the file. Damaged files are written directly, bypassing the class.
 */
#include "platform/defaults/UserDefaults.hpp"

#include "platform/plist/PropertyList.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kestrow::defaults {
namespace {

using testing::TemporaryDirectory;

class UserDefaultsTest : public testing::FdLeakCheckedTest {
protected:
    UserDefaults defaults() { return *UserDefaults::create("org.kestrow.Tests", directory.path()); }
    void writeFile(const std::string& text)
    {
        // The file name must match the domain used in defaults(), or the reads would simply find
        // no file.
        std::filesystem::create_directories(directory.path());
        std::ofstream(directory.path() / "org.kestrow.Tests.plist") << text;
    }

    TemporaryDirectory directory;
};

TEST_F(UserDefaultsTest, ValuesReadBackAfterWritingAndEveryOtherEntryIsKept)
{
    // The quarter second shows that fractions survive: whole-second storage would be off by 0.25,
    // far beyond the 1e-6 tolerance. A double near 1.7e9 has steps of about 2.4e-7, so the
    // tolerance still leaves room for rounding.
    auto when = Date(std::chrono::duration<double>(1'700'000'000.25));
    ASSERT_TRUE(defaults().setDate("LastUpdateRequest", when));
    ASSERT_TRUE(defaults().setBoolean("AutomaticallyChecks", true));
    ASSERT_TRUE(defaults().setString("Name", "a \"quoted\" <name> é"));

    EXPECT_NEAR(defaults().date("LastUpdateRequest")->time_since_epoch().count(), 1'700'000'000.25, 1e-6);
    EXPECT_EQ(defaults().boolean("AutomaticallyChecks"), true);
    EXPECT_EQ(defaults().string("Name"), "a \"quoted\" <name> é");

    // Overwriting one key rewrites the whole file, so the date is read again to show that it was
    // carried over.
    ASSERT_TRUE(defaults().setBoolean("AutomaticallyChecks", false));
    EXPECT_EQ(defaults().boolean("AutomaticallyChecks"), false);
    EXPECT_TRUE(defaults().date("LastUpdateRequest").has_value());
}

TEST_F(UserDefaultsTest, AValueOfAnotherTypeReadsAsAbsent)
{
    ASSERT_TRUE(defaults().setString("LastUpdateRequest", "yesterday"));
    EXPECT_FALSE(defaults().date("LastUpdateRequest").has_value());
    EXPECT_FALSE(defaults().boolean("LastUpdateRequest").has_value());
    EXPECT_FALSE(defaults().string("Missing").has_value());
}

TEST_F(UserDefaultsTest, AMissingFileReadsAsAbsentAndIsNotCreatedByReading)
{
    EXPECT_FALSE(defaults().boolean("AutomaticallyChecks").has_value());
    EXPECT_FALSE(std::filesystem::exists(defaults().filePath()));
}

TEST_F(UserDefaultsTest, AnUnreadableFileReadsAsAbsentAndAWriteStartsAFreshDictionary)
{
    // This is a well-formed property list, so it is the array at the root that makes it read as
    // absent.
    writeFile("<plist><array><string>not a dictionary</string></array></plist>");
    EXPECT_FALSE(defaults().string("Name").has_value());
    ASSERT_TRUE(defaults().setString("Name", "fresh"));
    EXPECT_EQ(defaults().string("Name"), "fresh");
}

TEST_F(UserDefaultsTest, AFileNestedBeyondTheBoundsReadsAsAbsentWithoutCrashing)
{
    // The text comes to 25 + 100000 * 7 = 700025 bytes, below maxFileBytes (1048576), so the size
    // limit is not what turns it away. The tags are never closed.
    std::string deep = "<plist><dict><key>k</key>";
    for (int i = 0; i < 100000; ++i)
        deep += "<array>";
    writeFile(deep);
    EXPECT_FALSE(defaults().string("k").has_value());
    // A write reads the old file too, so it must get past the same nesting before starting afresh.
    EXPECT_TRUE(defaults().setBoolean("k", true));
}

TEST_F(UserDefaultsTest, WritingMakesAPrivateDirectoryAndLeavesNoTemporaryFiles)
{
    auto nested = *UserDefaults::create("org.kestrow.Tests", directory.path() / "a" / "b");
    ASSERT_TRUE(nested.setBoolean("k", true));
    // The second write replaces an existing file, the case in which a leftover temporary file
    // would raise the entry count above 1.
    ASSERT_TRUE(nested.setBoolean("k", false));
    struct stat st {};
    ASSERT_EQ(::stat((directory.path() / "a" / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(nested.filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto entries = std::distance(std::filesystem::directory_iterator(directory.path() / "a" / "b"), {});
    EXPECT_EQ(entries, 1);
}

TEST_F(UserDefaultsTest, TheDomainDirectoryFollowsXdgConfigHome)
{
    ::setenv("XDG_CONFIG_HOME", directory.path().c_str(), 1);
    auto fromEnvironment = UserDefaults::create("org.kestrow.Tests");
    ::unsetenv("XDG_CONFIG_HOME");
    // The variable is already cleared here because ASSERT_TRUE leaves the test on failure, and
    // later tests in the process would still see it.
    ASSERT_TRUE(fromEnvironment);
    EXPECT_EQ(fromEnvironment->filePath(), directory.path() / "kestrow" / "defaults" / "org.kestrow.Tests.plist");
}

class DomainNameTest : public ::testing::TestWithParam<std::pair<std::string, bool>> {};

TEST_P(DomainNameTest, OnlyOneSafePathComponentNamesADomain)
{
    auto [domain, valid] = GetParam();
    // create() only checks the domain and builds a path, so nothing is written under /tmp.
    EXPECT_EQ(UserDefaults::create(domain, "/tmp").has_value(), valid) << domain;
}

// Dots are allowed characters, so "." and ".." are refused by exact comparison, while "../escape"
// fails at its slash.
INSTANTIATE_TEST_SUITE_P(Domains, DomainNameTest,
    ::testing::Values(std::pair<std::string, bool> { "org.kestrow.KestrowService", true }, std::pair<std::string, bool> { "a_b-c", true },
        std::pair<std::string, bool> { "", false }, std::pair<std::string, bool> { ".", false }, std::pair<std::string, bool> { "..", false },
        std::pair<std::string, bool> { "../escape", false }, std::pair<std::string, bool> { "a/b", false }, std::pair<std::string, bool> { "with space", false },
        std::pair<std::string, bool> { "new\nline", false }));

} // namespace
} // namespace kestrow::defaults
