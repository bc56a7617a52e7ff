/*
 * Exercises readStringDictionary through real paths: a test writes a list into a temporary
 * directory and reads it back, or names a file that isn't there. Valid lists come from
 * PropertyList in both encodings, while lists the setters can't make, with numbers, booleans or
 * other roots, are spelled out as XML by xmlList.
 */
#include "platform/plist/PropertyList.hpp"
#include "platform/plist/StringDictionary.hpp"
#include "platform/plist/testing/FormatPrinter.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace kestrow;
using namespace kestrow::plist;

namespace {

std::string xmlList(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">"
        + body + "</plist>\n";
}

} // namespace

class StringDictionaryTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    std::filesystem::path write(std::span<const std::byte> bytes)
    {
        auto path = directory.path() / "BridgeConfiguration.plist";
        // Truncating replaces whatever an earlier call wrote, and the temporary stream is closed,
        // and so flushed, before the path is returned for reading.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::filesystem::path write(const std::string& text) { return write(std::as_bytes(std::span(text))); }

    kestrow::testing::TemporaryDirectory directory;
};

// Takes the parameter through WithParamInterface because the base fixture is already a gtest Test;
// TestWithParam would add a second one.
class StringDictionaryEncodingTest : public StringDictionaryTest, public ::testing::WithParamInterface<Format> {};

TEST_P(StringDictionaryEncodingTest, EveryEntryOfAStringDictionaryIsRead)
{
    auto list = PropertyList::makeDictionary();
    ASSERT_TRUE(list.setString("AppGroup", "T1.grp"));
    ASSERT_TRUE(list.setString("TeamID", "T1"));
    // An empty value is still a string, so the entry must appear in the map rather than be dropped
    // or refused.
    ASSERT_TRUE(list.setString("Unused", ""));

    auto values = readStringDictionary(write(*list.serialize(GetParam())));
    ASSERT_TRUE(values) << values.error().message();
    EXPECT_EQ(*values, (std::map<std::string, std::string> { { "AppGroup", "T1.grp" }, { "TeamID", "T1" }, { "Unused", "" } }));
}

INSTANTIATE_TEST_SUITE_P(BothEncodings, StringDictionaryEncodingTest, ::testing::Values(Format::xml, Format::binary),
    ::testing::PrintToStringParamName());

TEST_F(StringDictionaryTest, AnEmptyDictionaryReadsAsNoEntries)
{
    auto values = readStringDictionary(write(xmlList("<dict/>")));
    ASSERT_TRUE(values);
    EXPECT_TRUE(values->empty());
}

struct UnreadableFile : kestrow::testing::NamedCase {
    std::string contents;
};

class StringDictionaryRefusalTest : public StringDictionaryTest, public ::testing::WithParamInterface<UnreadableFile> {};

TEST_P(StringDictionaryRefusalTest, TheWholeFileIsUnreadable)
{
    // Just the refusal is checked, since the cases fail at different steps: the array root at the
    // type check, the plain text in the parser, and the oversized file at the size limit, which
    // its value of maxConfigurationBytes letters exceeds once the markup is added.
    EXPECT_FALSE(readStringDictionary(write(GetParam().contents)));
}

INSTANTIATE_TEST_SUITE_P(Cases, StringDictionaryRefusalTest,
    ::testing::Values(
        // One number under a key that no reader uses spoils the file, even with every string valid.
        UnreadableFile { "ExtraNumericValue",
            xmlList("<dict><key>AppGroup</key><string>T1.grp</string><key>Extra</key><integer>1</integer></dict>") },
        UnreadableFile { "BooleanValue", xmlList("<dict><key>AppGroup</key><true/></dict>") },
        UnreadableFile { "NestedDictionaryValue", xmlList("<dict><key>AppGroup</key><dict/></dict>") },
        UnreadableFile { "ArrayRoot", xmlList("<array><string>T1.grp</string></array>") },
        UnreadableFile { "StringRoot", xmlList("<string>T1.grp</string>") },
        UnreadableFile { "NotAPropertyList", "AppGroup=T1.grp\n" },
        UnreadableFile { "LargerThanAConfigurationFile",
            xmlList("<dict><key>AppGroup</key><string>" + std::string(maxConfigurationBytes, 'a') + "</string></dict>") }),
    kestrow::testing::caseName);

TEST_F(StringDictionaryTest, AMissingFileIsUnreadable)
{
    auto values = readStringDictionary(directory.path() / "missing.plist");
    ASSERT_FALSE(values);
    // The error from readFile is passed on unchanged, so a caller can tell a missing file from a
    // malformed one.
    EXPECT_EQ(values.error().code, ENOENT);
}
