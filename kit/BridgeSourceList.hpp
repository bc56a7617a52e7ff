#pragma once

#include "platform/system/Export.hpp"

// The wire form of the source list: UTF-8 JSON, an array of objects with exactly the string members
// "uuid", "applicationName" and "serverName", written in that order with no white space. No state;
// call from any thread.
//
// decode() reads what another process sent, so it is strict and bounded: it refuses the list as a
// whole when any element lacks a member or holds something other than a string for it, repeats a
// member, or when the text is not valid JSON; members with other names are dropped, but may nest no
// deeper than maxExtraNesting; input above maxEncodedBytes is refused unread. Zero bytes (the
// service's "no list available") do not decode either. The parser is iterative, so no input can
// exhaust the stack.

#include "kit/BridgeSource.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kestrow::BridgeSourceList {

inline constexpr size_t maxEncodedBytes = 16 * 1024 * 1024;
inline constexpr size_t maxExtraNesting = 32;

// The JSON text of the list, or zero bytes when it cannot be encoded (a string that is not valid
// UTF-8).
KESTROW_EXPORT std::vector<std::byte> encode(const std::vector<BridgeSource>& sources);

KESTROW_EXPORT std::optional<std::vector<BridgeSource>> decode(std::span<const std::byte> data);

} // namespace kestrow::BridgeSourceList
