/*
 * Checks PropertyList from the outside: lists are built with setString and setDate, encoded,
 * parsed again and read through nodes, in both encodings where the behaviour should match.
 * Malformed and very deep inputs come from small builders that write the XML or binary bytes
 * directly, because the setters can't make nested lists. Nodes borrow from the parsed list, so the
 * tests keep that list in a local variable while they read them.
 */
#include "platform/plist/PropertyList.hpp"
#include "platform/plist/testing/FormatPrinter.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

using namespace kestrow;
using namespace kestrow::plist;
using namespace std::chrono_literals;

namespace {

std::span<const std::byte> bytesOf(std::string_view text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

Date unixSeconds(double seconds)
{
    return Date(std::chrono::duration<double>(seconds));
}

void appendBigEndian(std::vector<std::byte>& out, uint64_t value, int width)
{
    // Starts at the highest byte: with width 4 the shifts are 24, 16, 8 and 0, so 258 is written
    // as 00 00 01 02.
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::byte>((value >> shift) & 0xff));
}

// A binary list of `depth` arrays, each holding the next: a few bytes per level.
std::vector<std::byte> nestedBinaryArrays(uint32_t depth)
{
    std::vector<std::byte> out;
    for (char c : std::string_view("bplist00"))
        out.push_back(static_cast<std::byte>(c));
    // Objects are numbered in the order written, and the offset table needs the start of each, so
    // the position is recorded before the object's bytes go in.
    std::vector<uint64_t> offsets;
    for (uint32_t index = 0; index < depth; ++index) {
        offsets.push_back(out.size());
        if (index + 1 < depth) {
            // A1 marks an array with one element and is followed by the 4-byte number of the next
            // array; A0 is the empty array that ends the chain. A depth of 3 gives A1 00000001, A1
            // 00000002, A0.
            out.push_back(std::byte { 0xA1 });
            appendBigEndian(out, index + 1, 4);
        } else {
            out.push_back(std::byte { 0xA0 });
        }
    }
    uint64_t offsetTable = out.size();
    for (auto offset : offsets)
        appendBigEndian(out, offset, 4);
    // The 32-byte trailer ends the list: padding, then the width of an offset and of an object
    // reference (both 4, matching the writes above), the object count, the root's number 0 and the
    // offset table's position. Parsers find everything else through it.
    out.insert(out.end(), 6, std::byte { 0 });
    out.push_back(std::byte { 4 });
    out.push_back(std::byte { 4 });
    appendBigEndian(out, depth, 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, offsetTable, 8);
    return out;
}

std::vector<std::byte> nestedXmlArrays(size_t depth)
{
    std::string text = "<plist version=\"1.0\">";
    for (size_t index = 0; index < depth; ++index)
        text += "<array>";
    for (size_t index = 0; index < depth; ++index)
        text += "</array>";
    text += "</plist>";
    // bytesOf only borrows the local string, so the bytes are copied into the returned vector
    // before text is destroyed.
    auto bytes = bytesOf(text);
    return { bytes.begin(), bytes.end() };
}

} // namespace

class PropertyListEncodingTest : public ::testing::TestWithParam<Format> {};

TEST_P(PropertyListEncodingTest, AWrittenListReadsBackItsStringsAndDates)
{
    // The literal &amp; has to come back as five characters; a writer that left the ampersand
    // unescaped would read back a lone &.
    const std::string name = "caf\u00e9 \"quoted\" \\ <tag> &amp;";
    const Date when = unixSeconds(1'700'000'000.25);
    auto list = PropertyList::makeDictionary();
    ASSERT_TRUE(list.setString("Name", name));
    ASSERT_TRUE(list.setDate("When", when));
    ASSERT_TRUE(list.setString("Name", name)); // replacing keeps one entry

    auto encoded = list.serialize(GetParam());
    ASSERT_TRUE(encoded);
    auto parsed = PropertyList::parse(*encoded);
    ASSERT_TRUE(parsed) << parsed.error().message();

    auto root = parsed->root();
    EXPECT_EQ(root.entries().size(), 2u);
    EXPECT_EQ(root.get("Name")->string(), name);
    auto date = root.get("When")->date();
    ASSERT_TRUE(date);
    // XML carries whole seconds only.
    auto expected = GetParam() == Format::xml ? unixSeconds(1'700'000'000) : when;
    EXPECT_NEAR(date->time_since_epoch().count(), expected.time_since_epoch().count(), 1e-6);

    EXPECT_FALSE(root.get("Missing"));
    EXPECT_FALSE(root.get("Name")->date());
    EXPECT_FALSE(root.get("When")->string());
}

INSTANTIATE_TEST_SUITE_P(BothEncodings, PropertyListEncodingTest, ::testing::Values(Format::xml, Format::binary),
    ::testing::PrintToStringParamName());

// Dates are stored relative to 2001-01-01; the conversion must hold on both sides of it.
class PropertyListDateTest : public ::testing::TestWithParam<double> {};

TEST_P(PropertyListDateTest, ADateSurvivesTheBinaryEncodingToTheMicrosecond)
{
    auto list = PropertyList::makeDictionary();
    ASSERT_TRUE(list.setDate("d", unixSeconds(GetParam())));
    auto parsed = PropertyList::parse(*list.serialize(Format::binary));
    ASSERT_TRUE(parsed);
    auto date = parsed->root().get("d")->date();
    ASSERT_TRUE(date);
    EXPECT_NEAR(date->time_since_epoch().count(), GetParam(), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(AcrossTheReferenceDate, PropertyListDateTest,
    ::testing::Values(978307200.0, // 2001-01-01 itself
        978307200.0 - 1.5,         // before it, with a fraction
        0.0,                       // the Unix epoch
        1'234'567'890.123456,
        978307200.0 + 2147483647.0)); // the last second libplist can hold

TEST(PropertyListTest, DatesBeyondWhatLibplistHoldsAreRefusedOnWriteAndAbsentOnRead)
{
    auto list = PropertyList::makeDictionary();
    // This date is 3,124,137,600 seconds after 2001-01-01, more than the 2,147,483,647 that 32
    // signed bits hold.
    EXPECT_FALSE(list.setDate("d", unixSeconds(4'102'444'800.0))); // 2100-01-01
    // NaN compares false with every number, so a test for too early or too late alone would let it
    // through.
    EXPECT_FALSE(list.setDate("d", unixSeconds(NAN)));

    auto parsed = PropertyList::parse(bytesOf("<plist version=\"1.0\"><date>2100-01-01T00:00:00Z</date></plist>"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->root().type(), Type::date);
    EXPECT_FALSE(parsed->root().date());
}

TEST(PropertyListTest, TextWithANulCharacterIsRefusedRatherThanCutShort)
{
    auto list = PropertyList::makeDictionary();
    // The length is given explicitly because a string made from the bare literal would end at the
    // NUL and hide the case.
    EXPECT_FALSE(list.setString("k", std::string("a\0b", 3)));
    EXPECT_FALSE(list.setString(std::string("k\0x", 3), "v"));
    EXPECT_TRUE(list.root().entries().empty());
}

TEST(PropertyListTest, ArraysBooleansAndIntegersOfAnEntitlementsListCanBeWalked)
{
    auto parsed = PropertyList::parse(bytesOf(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>groups</key><array><string>T1.grp</string><string>T1.other</string></array>
  <key>sandbox</key><true/>
  <key>count</key><integer>-5</integer>
  <key>empty</key><array/>
</dict></plist>)"));
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto root = parsed->root();

    auto groups = root.get("groups")->elements();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].string(), "T1.grp");
    EXPECT_EQ(groups[1].string(), "T1.other");
    EXPECT_EQ(root.get("sandbox")->boolean(), true);
    EXPECT_EQ(root.get("count")->integer(), -5);
    EXPECT_TRUE(root.get("empty")->elements().empty());
    // Asking for the wrong kind yields an empty result instead of an error: a boolean has no
    // elements, and an array has no entry x.
    EXPECT_TRUE(root.get("sandbox")->elements().empty());
    EXPECT_FALSE(root.get("groups")->get("x"));
}

// One malformed input. make builds the bytes when the case runs, so the lists of 200,000 levels
// aren't held in memory from registration on.
struct BadInput : kestrow::testing::NamedCase {
    std::function<std::vector<std::byte>()> make;
    int error; // 0: any refusal will do
};

class PropertyListBadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(PropertyListBadInputTest, IsRefusedWithoutCrashing)
{
    auto parsed = PropertyList::parse(GetParam().make());
    ASSERT_FALSE(parsed);
    if (GetParam().error != 0) {
        EXPECT_EQ(parsed.error().code, GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PropertyListBadInputTest,
    ::testing::Values(BadInput { "Empty", [] { return std::vector<std::byte>(); }, EINVAL },
        BadInput { "PlainText",
            [] {
                auto b = bytesOf("AppGroup = T1.grp");
                return std::vector<std::byte>(b.begin(), b.end());
            },
            EINVAL },
        BadInput { "TruncatedBinary",
            [] {
                auto list = PropertyList::makeDictionary();
                (void)list.setString("AppGroup", "T1.grp");
                auto bytes = *list.serialize(Format::binary);
                // Half the bytes keep the header, so the data is still taken for binary, but lose
                // the trailer at the end.
                return std::vector<std::byte>(bytes.begin(), bytes.begin() + bytes.size() / 2);
            },
            0 },
        // Deep enough to overflow the stack in libplist's recursive parsers.
        BadInput { "DeeplyNestedXml", [] { return nestedXmlArrays(200'000); }, E2BIG },
        BadInput { "DeeplyNestedBinary", [] { return nestedBinaryArrays(200'000); }, E2BIG }),
    kestrow::testing::caseName);

TEST(PropertyListTest, ModeratelyNestedListsStillParse)
{
    // 100 levels stay under maxNesting (128). The binary list goes deeper than that because its
    // limit counts objects, and 1000 arrays are well below 16384.
    EXPECT_TRUE(PropertyList::parse(nestedXmlArrays(100)));
    EXPECT_TRUE(PropertyList::parse(nestedBinaryArrays(1000)));
}

class PropertyListFileTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    kestrow::testing::TemporaryDirectory directory;
};

TEST_F(PropertyListFileTest, AFileAboveTheLimitOrNotARegularFileIsRefused)
{
    auto path = directory.path() / "big.plist";
    auto list = PropertyList::makeDictionary();
    ASSERT_TRUE(list.setString("k", std::string(2000, 'x')));
    auto bytes = *list.serialize(Format::xml);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    // The limit is inclusive: a file of exactly maxBytes is read, and a limit one byte lower
    // refuses it.
    EXPECT_TRUE(PropertyList::readFile(path, bytes.size()));
    auto tooBig = PropertyList::readFile(path, bytes.size() - 1);
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().code, EFBIG);

    auto folder = PropertyList::readFile(directory.path(), 1024);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, EINVAL);
    EXPECT_EQ(PropertyList::readFile(directory.path() / "missing", 1024).error().code, ENOENT);
}
