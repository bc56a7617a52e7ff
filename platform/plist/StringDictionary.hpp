#pragma once

// Reads a configuration file that must be a dictionary from strings to strings, in either property
// list encoding.
//
// Strict on purpose: a root that is not a dictionary, or any value anywhere in it that is not a
// string (even under a key the caller never reads), makes the whole file unreadable, so that every
// reader of one file sees the same thing. Files above maxConfigurationBytes are refused (EFBIG).

#include "platform/system/Error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

namespace kestrow::plist {

inline constexpr size_t maxConfigurationBytes = 1024 * 1024;

std::expected<std::map<std::string, std::string>, Error> readStringDictionary(const std::filesystem::path& path);

} // namespace kestrow::plist
