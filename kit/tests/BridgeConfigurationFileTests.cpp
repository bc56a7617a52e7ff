/*
 * Exercises BridgeConfigurationFile::read on real property lists on disk. A test builds its
 * contents through plist::PropertyList or as XML text wrapped by xmlList, the fixture's write puts
 * them in its temporary directory, and the returned path goes straight to read. A result needs the
 * app group and the service's bundle identifier, while the team may be absent; a file that does
 * not qualify gives an empty result.
 */
#include "kit/BridgeConfigurationFile.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/plist/testing/FormatPrinter.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace kestrow;

namespace {

std::string xmlList(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

} // namespace

class BridgeConfigurationFileTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    // The stream is a temporary, so it is flushed and closed at the end of its statement, before
    // the path is returned and read opens the file. A second write in one test would replace the
    // first.
    std::filesystem::path write(std::span<const std::byte> bytes)
    {
        auto path = directory.path() / BridgeConfigurationFile::fileName;
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::filesystem::path write(const std::string& text) { return write(std::as_bytes(std::span(text))); }

    kestrow::testing::TemporaryDirectory directory;
};

class BridgeConfigurationFileEncodingTest : public BridgeConfigurationFileTest,
                                            public ::testing::WithParamInterface<plist::Format> {};

// The same list is serialized in each format, so both encodings must give the same values. The
// extra key is ignored here because its value is a string; an extra integer makes read refuse the
// file, as ExtraNumericValue below shows.
TEST_P(BridgeConfigurationFileEncodingTest, TheThreeValuesAreReadAndOtherKeysIgnored)
{
    auto list = plist::PropertyList::makeDictionary();
    ASSERT_TRUE(list.setString("AppGroup", "T1.grp"));
    ASSERT_TRUE(list.setString("TeamID", "T1"));
    ASSERT_TRUE(list.setString("ServiceBundleID", "a.b.service"));
    ASSERT_TRUE(list.setString("Comment", "ignored"));

    auto file = BridgeConfigurationFile::read(write(*list.serialize(GetParam())));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->appGroup, "T1.grp");
    EXPECT_EQ(file->teamID, "T1");
    EXPECT_EQ(file->serviceBundleID, "a.b.service");
}

INSTANTIATE_TEST_SUITE_P(BothEncodings, BridgeConfigurationFileEncodingTest,
    ::testing::Values(plist::Format::xml, plist::Format::binary), ::testing::PrintToStringParamName());

TEST_F(BridgeConfigurationFileTest, TheAppCanReadAFileWithoutTheTeam)
{
    auto file = BridgeConfigurationFile::read(write(xmlList(
        "<dict><key>AppGroup</key><string>T1.grp</string><key>ServiceBundleID</key><string>a.b</string></dict>")));
    ASSERT_TRUE(file);
    // An absent TeamID reads as nullopt and does not fail the whole file.
    EXPECT_EQ(file->teamID, std::nullopt);
}

struct RefusedFile : kestrow::testing::NamedCase {
    std::string contents;
};

class BridgeConfigurationFileRefusalTest : public BridgeConfigurationFileTest,
                                           public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(BridgeConfigurationFileRefusalTest, GivesNoValues)
{
    EXPECT_FALSE(BridgeConfigurationFile::read(write(GetParam().contents)));
}

// ExtraNumericValue has all three keys and is refused for the integer under Build alone. ArrayRoot
// holds plausible strings but no keys to find them by, and each Missing case leaves out just one
// required key.
INSTANTIATE_TEST_SUITE_P(Cases, BridgeConfigurationFileRefusalTest,
    ::testing::Values(
        RefusedFile { "ExtraNumericValue",
            xmlList("<dict><key>AppGroup</key><string>T1.grp</string><key>TeamID</key><string>T1</string>"
                    "<key>ServiceBundleID</key><string>a.b</string><key>Build</key><integer>3</integer></dict>") },
        RefusedFile { "ArrayRoot", xmlList("<array><string>T1.grp</string><string>a.b</string></array>") },
        RefusedFile { "EmptyDictionary", xmlList("<dict/>") },
        RefusedFile { "MissingAppGroup",
            xmlList("<dict><key>TeamID</key><string>T1</string><key>ServiceBundleID</key><string>a.b</string></dict>") },
        RefusedFile { "MissingServiceBundleID",
            xmlList("<dict><key>AppGroup</key><string>T1.grp</string><key>TeamID</key><string>T1</string></dict>") }),
    kestrow::testing::caseName);

TEST_F(BridgeConfigurationFileTest, AMissingFileGivesNoValues)
{
    EXPECT_FALSE(BridgeConfigurationFile::read(directory.path() / "Missing.plist"));
}
