// Descriptions are read from files other processes wrote: decoding keeps what it can model and
// refuses the rest without throwing.

#include "platform/framesharing/Description.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

namespace kestrow::framesharing {
namespace {

// One input and the result decoding must give; std::nullopt stands for a refusal and differs from
// an empty Description, which a valid empty object yields.
struct DecodeCase : kestrow::testing::NamedCase {
    std::string text;
    std::optional<Description> expected;
};

class DecodingADescription : public ::testing::TestWithParam<DecodeCase> { };

TEST_P(DecodingADescription, KeepsModelledEntriesAndRefusesNonObjects)
{
    EXPECT_EQ(decodeDescription(GetParam().text), GetParam().expected);
}

// The dropped entries are valid JSON without a counterpart in Description: 18446744073709551615 is
// 2^64 - 1, too large for int64_t. A bare array or string is valid JSON too, but not an object.
// The 40000 nested brackets would exhaust the stack of a decoder that recursed without a limit.
INSTANTIATE_TEST_SUITE_P(Cases, DecodingADescription,
    ::testing::Values(
        DecodeCase { "strings", R"({"UUID":"u","ServerName":"s"})", Description { { "UUID", "u" }, { "ServerName", "s" } } },
        DecodeCase { "otherScalars", R"({"a":-3,"b":true,"c":1.5})",
            Description { { "a", int64_t(-3) }, { "b", true }, { "c", 1.5 } } },
        DecodeCase { "unmodelledEntriesDropped", R"({"a":null,"b":[1],"c":{"d":1},"e":18446744073709551615,"f":"x"})",
            Description { { "f", "x" } } },
        DecodeCase { "emptyObject", "{}", Description {} },
        DecodeCase { "array", "[1,2]", std::nullopt },
        DecodeCase { "string", R"("UUID")", std::nullopt },
        DecodeCase { "truncated", R"({"UUID":"u")", std::nullopt },
        DecodeCase { "trailingGarbage", R"({"UUID":"u"}x)", std::nullopt },
        DecodeCase { "notUtf8", "{\"UUID\":\"\xff\"}", std::nullopt },
        DecodeCase { "empty", "", std::nullopt },
        DecodeCase { "deeplyNested", std::string(40000, '[') + std::string(40000, ']'), std::nullopt },
        DecodeCase { "oversized", R"({"a":")" + std::string(maxEncodedDescriptionSize, 'x') + R"("})", std::nullopt }),
    kestrow::testing::caseName);

TEST(DescriptionEncoding, RoundTripsEveryModelledValue)
{
    // 0.25 is exact in binary, so comparing for equality is sound, and the empty string must come
    // back as an entry, not vanish.
    Description description { { "UUID", "u" }, { "n", int64_t(7) }, { "f", 0.25 }, { "b", false }, { "ServerName", "" } };
    auto text = encodeDescription(description);
    ASSERT_TRUE(text);
    EXPECT_EQ(decodeDescription(*text), description);
}

TEST(DescriptionEncoding, RefusesTextThatIsNotUtf8OrTooLong)
{
    // The byte 0xc3 opens a two-byte UTF-8 sequence that never ends.
    EXPECT_FALSE(encodeDescription({ { "ServerName", "\xc3" } }));
    // The value alone fills the limit, so the key, quotes and braces around it push the text over.
    EXPECT_FALSE(encodeDescription({ { "ServerName", std::string(maxEncodedDescriptionSize, 'x') } }));
}

TEST(DescriptionEntries, AStringEntryIsNoneWhenMissingOrOfAnotherType)
{
    // UUID is present here but holds a number, which must not be converted to text.
    Description description { { "UUID", int64_t(1) }, { "ServerName", "s" } };
    EXPECT_EQ(stringEntry(description, "ServerName"), "s");
    EXPECT_EQ(stringEntry(description, "UUID"), std::nullopt);
    EXPECT_EQ(stringEntry(description, "ApplicationName"), std::nullopt);
}

} // namespace
} // namespace kestrow::framesharing
