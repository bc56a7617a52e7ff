/*
 * Tests the JSON form in which a list of sources travels: the exact text written, the round trip,
 * and the input the reader refuses. Small helpers turn text into bytes and back, because the
 * encoder and decoder work on byte vectors. The reader tolerates whitespace, unknown members and
 * any member order, but one faulty element makes the whole decode fail. The refusal cases also
 * cover extreme nesting and oversized input, which must give an empty result and not a crash.
 */
#include "kit/BridgeSourceList.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

using namespace kestrow;

namespace {

// Takes the length from the view, so NUL bytes inside the text are kept and no terminator is
// added.
std::vector<std::byte> bytes(std::string_view text)
{
    auto view = std::as_bytes(std::span(text.data(), text.size()));
    return { view.begin(), view.end() };
}

std::string text(const std::vector<std::byte>& data)
{
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// Builds balanced brackets around the inner text: nested(2, "x") gives "[[x]]".
std::string nested(size_t depth, std::string_view inner)
{
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

} // namespace

TEST(BridgeSourceTest, SourcesDifferingInTheCaseOfOneLetterAreNotEqual)
{
    EXPECT_EQ((BridgeSource { "u", "App", "s" }), (BridgeSource { "u", "App", "s" }));
    EXPECT_NE((BridgeSource { "u", "App", "s" }), (BridgeSource { "u", "app", "s" }));
}

TEST(BridgeSourceListTest, TheWriterEmitsCompactMembersInTheirOrder)
{
    EXPECT_EQ(text(BridgeSourceList::encode({})), "[]");
    EXPECT_EQ(text(BridgeSourceList::encode({ { "U-1", "Painter", "Main" }, { "U-2", "", "" } })),
        R"([{"uuid":"U-1","applicationName":"Painter","serverName":"Main"},)"
        R"({"uuid":"U-2","applicationName":"","serverName":""}])");
}

TEST(BridgeSourceListTest, TextThatIsNotUtf8EncodesAsZeroBytes)
{
    // The byte 0xff never occurs in UTF-8. The result differs from the "[]" of an empty list, and
    // the reader refuses zero bytes, so a failed encode cannot pass for a list without sources.
    EXPECT_TRUE(BridgeSourceList::encode({ { "u", "bad \xff byte", "s" } }).empty());
}

struct RoundTripCase : kestrow::testing::NamedCase {
    std::vector<BridgeSource> sources;
};

class BridgeSourceListRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(BridgeSourceListRoundTripTest, AListComesBackExactly)
{
    auto decoded = BridgeSourceList::decode(BridgeSourceList::encode(GetParam().sources));
    // An ASSERT, so that a failed decode ends the test before the optional is dereferenced.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, GetParam().sources);
}

// The length 10 counts the NUL: three letters, the NUL and six letters. Without it the string
// would stop at "nul" and the case would not test an embedded NUL.
INSTANTIATE_TEST_SUITE_P(Lists, BridgeSourceListRoundTripTest,
    ::testing::Values(RoundTripCase { "Empty", {} }, RoundTripCase { "EmptyStrings", { { "", "", "" } } },
        RoundTripCase { "EscapesUnicodeAndNul",
            { { "\"quoted\" \\ back/slash", "Caf\u00e9 \u65e5\u672c \U0001F3A5", "tab\tnewline\n" },
                { std::string("nul\0inside", 10), "\x01\x1f", "second" } } }),
    kestrow::testing::caseName);

TEST(BridgeSourceListTest, ExtraMembersAreDroppedAndMemberOrderDoesNotMatter)
{
    // The skipped members cover arrays, nested objects, null, a number with an exponent and a
    // boolean, so the reader has to step over each of these kinds to reach uuid at the end.
    auto decoded = BridgeSourceList::decode(bytes(R"( [ {"serverName":"s","extra":{"a":[1,2,{"b":null}]},
        "applicationName":"a", "n":1.5e3, "t":true, "uuid":"u"} ] )"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (std::vector<BridgeSource> { { "u", "a", "s" } }));
}

struct Undecodable : kestrow::testing::NamedCase {
    std::string json;
};

class BridgeSourceListRefusalTest : public ::testing::TestWithParam<Undecodable> {};

TEST_P(BridgeSourceListRefusalTest, TheWholeListFailsToDecode)
{
    EXPECT_FALSE(BridgeSourceList::decode(bytes(GetParam().json)));
}

// Most entries change one thing in an otherwise valid list, so the refusal has a single cause. In
// InvalidUtf8, 0xc3 opens a two-byte sequence but 0x28 cannot continue it. In DeepExtraMember the
// 1000 brackets are balanced and sit in a member that would otherwise be dropped, which leaves the
// depth as the reason. The million-bracket inputs would exhaust the stack of a reader that
// recursed once per bracket without a limit.
INSTANTIATE_TEST_SUITE_P(Cases, BridgeSourceListRefusalTest,
    ::testing::Values(Undecodable { "ZeroBytes", "" },
        // One bad element spoils the list: the reader sees no list, not a shorter one.
        Undecodable { "MissingMember",
            R"([{"uuid":"u","applicationName":"a","serverName":"s"},{"uuid":"v","applicationName":"a"}])" },
        Undecodable { "NumberForAMember", R"([{"uuid":"u","applicationName":"a","serverName":7}])" },
        Undecodable { "NullForAMember", R"([{"uuid":null,"applicationName":"a","serverName":"s"}])" },
        Undecodable { "ObjectForAMember", R"([{"uuid":"u","applicationName":{},"serverName":"s"}])" },
        Undecodable { "RepeatedMember", R"([{"uuid":"u","uuid":"v","applicationName":"a","serverName":"s"}])" },
        Undecodable { "ElementNotAnObject", R"(["u"])" },
        Undecodable { "NestedList", R"([[{"uuid":"u","applicationName":"a","serverName":"s"}]])" },
        Undecodable { "ObjectAtTheTop", R"({"uuid":"u","applicationName":"a","serverName":"s"})" },
        Undecodable { "StringAtTheTop", R"("[]")" },
        Undecodable { "TrailingText", "[] []" },
        Undecodable { "Truncated", R"([{"uuid":"u","applicationName":"a","serverName":"s"})" },
        Undecodable { "InvalidUtf8", "[{\"uuid\":\"\xc3\x28\",\"applicationName\":\"a\",\"serverName\":\"s\"}]" },
        Undecodable { "DeepExtraMember",
            R"([{"uuid":"u","applicationName":"a","serverName":"s","x":)" + nested(1000, "") + "}]" },
        Undecodable { "MillionOpenBrackets", std::string(1'000'000, '[') },
        Undecodable { "MillionNestedLists", nested(1'000'000, "") }),
    kestrow::testing::caseName);

TEST(BridgeSourceListTest, InputAboveTheLimitIsRefusedUnread)
{
    // Apart from its length this is a valid empty list, two bytes over the limit because of the
    // brackets. The shorter one below, 1002 bytes, decodes, which shows that the padding itself is
    // not the reason for the refusal.
    std::string padded = "[" + std::string(BridgeSourceList::maxEncodedBytes, ' ') + "]";
    EXPECT_FALSE(BridgeSourceList::decode(bytes(padded)));
    EXPECT_TRUE(BridgeSourceList::decode(bytes("[" + std::string(1000, ' ') + "]")));
}
