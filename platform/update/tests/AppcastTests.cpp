/*
 * Checks how a feed becomes a list of items and how a build is chosen from it. Two kinds of bad
 * input are kept apart: an unusable item is skipped while the parse succeeds, and a document that
 * is no appcast fails as a whole.
 */
#include "platform/update/Appcast.hpp"

#include "platform/update/testing/UpdateFixtures.hpp"

#include <gtest/gtest.h>

namespace kestrow::update {
namespace {

TEST(AppcastTest, ItemsAreReadInOrderAndTheNewestAboveTheInstalledBuildIsChosen)
{
    // The highest build stands in the middle, so taking the first or the last item would not pass.
    auto feed = testing::appcast({ { 41, "https://example.org/41.tar.gz", 10, "c2ln" },
        { 43, "https://example.org/43.tar.gz", 30, "c2ln" }, { 42, "file:///srv/42.tar.gz", 20, "c2ln" } });
    auto items = parseAppcast(feed);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[0].title, "Kestrow 41");
    EXPECT_EQ((*items)[2].url, "file:///srv/42.tar.gz");
    EXPECT_EQ(newestItemAbove(*items, 41)->build, 43);
    // The comparison is strict: the installed build itself is not offered again.
    EXPECT_EQ(newestItemAbove(*items, 43), std::nullopt);
}

class UnusableItemTest : public ::testing::TestWithParam<std::string> {};

TEST_P(UnusableItemTest, AnItemThatCannotBeTrustedAsWrittenIsSkipped)
{
    // The item is the only one in a valid feed, so an empty list shows that it was skipped, not
    // that parsing failed.
    std::string feed = "<rss xmlns:kestrow=\"urn:kestrow:appcast:1\"><channel><item>" + GetParam() + "</item></channel></rss>";
    auto items = parseAppcast(feed);
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->empty());
}

// In turn: a build that is no number, a build of zero, two address schemes that are not accepted,
// a negative length, a missing signature and a missing enclosure.
INSTANTIATE_TEST_SUITE_P(Items, UnusableItemTest,
    ::testing::Values(
        "<kestrow:build>4x</kestrow:build><enclosure url=\"https://a/b\" length=\"1\" kestrow:edSignature=\"s\"/>",
        "<kestrow:build>0</kestrow:build><enclosure url=\"https://a/b\" length=\"1\" kestrow:edSignature=\"s\"/>",
        "<kestrow:build>42</kestrow:build><enclosure url=\"http://a/b\" length=\"1\" kestrow:edSignature=\"s\"/>",
        "<kestrow:build>42</kestrow:build><enclosure url=\"ftp://a/b\" length=\"1\" kestrow:edSignature=\"s\"/>",
        "<kestrow:build>42</kestrow:build><enclosure url=\"https://a/b\" length=\"-1\" kestrow:edSignature=\"s\"/>",
        "<kestrow:build>42</kestrow:build><enclosure url=\"https://a/b\" length=\"1\"/>",
        "<kestrow:build>42</kestrow:build>"),
    [](const auto& info) { return "Item" + std::to_string(info.index); });

TEST(AppcastTest, ADocumentThatIsNotAnAppcastFails)
{
    EXPECT_FALSE(parseAppcast("<html><body>login</body></html>"));
    // Here the root is right but the elements are never closed.
    EXPECT_FALSE(parseAppcast("<rss><channel>"));
    EXPECT_FALSE(parseAppcast(""));
}

TEST(AppcastTest, BuildNumbersAreWholeNumbersWithAnOptionalSignOnly)
{
    EXPECT_EQ(parseBuildNumber("42"), 42);
    EXPECT_EQ(parseBuildNumber("+42"), 42);
    EXPECT_EQ(parseBuildNumber("-1"), -1);
    // The last text has twenty digits and exceeds the range of int64_t; it must give no number
    // instead of a wrapped or clamped one.
    for (auto text : { "", "+", "+-1", "++1", " 42", "42 ", "4_2", "4.2", "99999999999999999999" })
        EXPECT_EQ(parseBuildNumber(text), std::nullopt) << text;
}

} // namespace
} // namespace kestrow::update
