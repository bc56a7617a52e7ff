#include "platform/framesharing/Description.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace kestrow::framesharing {

std::optional<std::string> stringEntry(const Description& description, std::string_view key)
{
    auto it = description.find(key);
    if (it == description.end())
        return std::nullopt;
    if (auto* text = std::get_if<std::string>(&it->second))
        return *text;
    return std::nullopt;
}

std::optional<std::string> encodeDescription(const Description& description)
{
    auto object = nlohmann::json::object();
    for (const auto& [key, value] : description)
        std::visit([&](const auto& v) { object[key] = v; }, value);
    try {
        auto text = object.dump();
        if (text.size() > maxEncodedDescriptionSize)
            return std::nullopt;
        return text;
    } catch (const nlohmann::json::exception&) {
        // Raised for strings that are not UTF-8; such a name cannot be listed faithfully.
        return std::nullopt;
    }
}

std::optional<Description> decodeDescription(std::string_view text)
{
    if (text.size() > maxEncodedDescriptionSize)
        return std::nullopt;
    // No exceptions: a parse error yields a discarded value. The size bound above also bounds
    // the nesting depth that the parser can meet.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.size() > maxDescriptionEntries)
        return std::nullopt;
    Description description;
    for (const auto& [key, value] : parsed.items()) {
        if (value.is_string())
            description.emplace(key, value.get<std::string>());
        else if (value.is_boolean())
            description.emplace(key, value.get<bool>());
        else if (value.is_number_integer() && !(value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX))
            description.emplace(key, value.get<int64_t>());
        else if (value.is_number_float() && std::isfinite(value.get<double>()))
            description.emplace(key, value.get<double>());
    }
    return description;
}

} // namespace kestrow::framesharing
