#include "kit/BridgeUpdateRequest.hpp"

#include <algorithm>
#include <charconv>

namespace kestrow::BridgeUpdateRequest {

namespace {

// A build number is an optional '+' or '-' and one or more ASCII digits, nothing else. from_chars
// alone would take a second sign after a '+' we skipped, so the digits are checked first.
std::optional<int64_t> parseBuild(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parse with the minus sign, so that INT64_MIN, whose magnitude exceeds INT64_MAX, still fits.
    std::string_view number = text.front() == '+' ? digits : text;
    int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}

} // namespace

bool shouldOpenApp(const std::optional<std::string>& installedBuild, int64_t requiredBuild,
    std::optional<Date> lastRequest, Date now)
{
    if (!installedBuild || requiredBuild <= 0 || installedBuild->empty())
        return false;
    auto installed = parseBuild(*installedBuild);
    if (!installed || *installed >= requiredBuild)
        return false;
    if (!lastRequest)
        return true;
    if (now - *lastRequest >= interval)
        return true;
    // The clock was set back: the stored time says nothing about how long ago the request was.
    return now < *lastRequest;
}

} // namespace kestrow::BridgeUpdateRequest
