/*
 * Turns an update feed into a list of items and picks the newest one above the installed build. A
 * document that is not XML or has no rss/channel is an error, while an item with an unusable field
 * is just left out, so an empty list is a normal result.
 */
#include "platform/update/Appcast.hpp"

#include <charconv>
#include <pugixml.hpp>

namespace kestrow::update {

namespace {

bool hasAllowedScheme(std::string_view url)
{
    return url.starts_with("https://") || url.starts_with("file://");
}

std::optional<uint64_t> parseLength(std::string_view text)
{
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit and would read "120kB" as 120, so the number must
    // reach the end of the text. A minus sign or a value beyond 64 bits is an error.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<int64_t> parseBuildNumber(std::string_view text)
{
    bool plus = !text.empty() && text.front() == '+';
    if (plus)
        text.remove_prefix(1);
    // from_chars takes no leading plus, so one is stripped first: "+42" gives 42. Without this
    // check "+-42" would then pass as -42.
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-'))
        return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::expected<std::vector<AppcastItem>, std::string> parseAppcast(std::string_view document)
{
    pugi::xml_document xml;
    // No entity expansion beyond XML's own five, no DOCTYPE processing: pugixml does neither.
    auto parsed = xml.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
        return std::unexpected("The update feed is not valid XML.");
    auto channel = xml.child("rss").child("channel");
    if (!channel)
        return std::unexpected("The update feed is not an appcast.");
    std::vector<AppcastItem> items;
    for (auto item : channel.children("item")) {
        // pugixml answers for missing elements and attributes with empty text, so an item without
        // an enclosure fails the length check below.
        auto enclosure = item.child("enclosure");
        auto build = parseBuildNumber(item.child_value("kestrow:build"));
        auto length = parseLength(enclosure.attribute("length").value());
        std::string url = enclosure.attribute("url").value();
        std::string signature = enclosure.attribute("kestrow:edSignature").value();
        // Negative build numbers parse, so they are dropped here along with 0. A missing title
        // does not matter.
        if (!build || *build <= 0 || !length || *length == 0 || !hasAllowedScheme(url) || signature.empty())
            continue;
        items.push_back(AppcastItem { item.child_value("title"), *build, std::move(url), *length, std::move(signature) });
    }
    return items;
}

std::optional<AppcastItem> newestItemAbove(const std::vector<AppcastItem>& items, int64_t installedBuild)
{
    std::optional<AppcastItem> newest;
    for (const auto& item : items) {
        // Both comparisons are strict: with build 10 installed and 9, 12, 12, 11 in the feed, the
        // first 12 wins.
        if (item.build > installedBuild && (!newest || item.build > newest->build))
            newest = item;
    }
    return newest;
}

} // namespace kestrow::update
