#pragma once

// The PipeWire node name of an exported source: its server name, which another program chose.
// Tools match nodes by this name (pw-link "NAME:out_0", target.object = NAME), so it is kept as
// the server name wherever it can be: control characters, which would steer a terminal that
// lists nodes, become '_', a name longer than maxLength bytes is cut at a character boundary,
// and an empty name becomes fallbackName.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrow::pipewire {

inline constexpr size_t maxNodeNameLength = 200;
inline constexpr std::string_view fallbackNodeName = "kestrow-source";

std::string nodeNameFor(std::string_view serverName);

} // namespace kestrow::pipewire
