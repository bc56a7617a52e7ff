#pragma once

// A frame server's description: the dictionary that the directory lists for each live server.
//
// Keys are strings. Values are a small variant because the entry files are written by other
// processes: a reader must be able to tell "missing" from "not a string" (the service skips a
// description whose UUID entry is not a string and puts defaults in for missing names). The
// directory always fills the UUID entry itself, from the entry's file name, so that entry is
// always a string in a listed description; the two name entries come from the file's content.
//
// On disk a description is one JSON object. Decoding is strict and bounded: at most
// maxEncodedSize bytes, at most maxEntries entries, string values only from strings, integers
// that fit in 64 bits, finite numbers and booleans; an entry of any other JSON type (null, array,
// object) is dropped, and anything that is not a JSON object fails as a whole.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrow::framesharing {

using DescriptionValue = std::variant<std::string, int64_t, double, bool>;
using Description = std::map<std::string, DescriptionValue, std::less<>>;

// The entries every server writes.
inline constexpr std::string_view uuidKey = "UUID";
inline constexpr std::string_view applicationNameKey = "ApplicationName";
inline constexpr std::string_view serverNameKey = "ServerName";

inline constexpr size_t maxEncodedDescriptionSize = 64 * 1024;
inline constexpr size_t maxDescriptionEntries = 64;

// The entry's value when it is a string; none when it is missing or of another type.
std::optional<std::string> stringEntry(const Description& description, std::string_view key);

// JSON text of the description, or none when it cannot be written within maxEncodedDescriptionSize
// (a string that is not valid UTF-8, or too much text).
std::optional<std::string> encodeDescription(const Description& description);
std::optional<Description> decodeDescription(std::string_view text);

} // namespace kestrow::framesharing
