#pragma once

// Checks, before libplist parses anything, that an encoded property list stays within the nesting
// bounds of PropertyList. Internal to this layer.
//
// The XML check counts open elements without parsing the XML: text inside comments or CDATA may be
// counted too, which can only refuse an odd file, never admit a deep one. The binary check reads the
// object count from the trailer; a list cannot nest deeper than it has objects.

#include <cstddef>
#include <span>

namespace kestrow::plist {

bool xmlNestingWithin(std::span<const std::byte> data, size_t maxDepth);
bool binaryObjectCountWithin(std::span<const std::byte> data, size_t maxObjects);

} // namespace kestrow::plist
