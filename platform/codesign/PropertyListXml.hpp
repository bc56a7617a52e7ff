#pragma once

// Reading and writing the XML property lists that a signature carries (its signed content and the
// entitlements inside it). Internal to this layer.
//
// The text comes from a file that anybody may have written, and libplist's parser and destructor
// recurse once per nesting level, so a deeply nested text would overflow the stack. The reader
// therefore bounds the size and scans the nesting depth before libplist ever sees the text, and
// accepts XML only.

#include "platform/codesign/CodeSignError.hpp"

#include <expected>
#include <memory>
#include <plist/plist.h>
#include <string>
#include <string_view>

namespace kestrow::codesign {

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

inline constexpr size_t maximumPropertyListSize = 256 * 1024;
inline constexpr int maximumPropertyListDepth = 16;

// Parses an XML property list of at most maximumPropertyListSize bytes and at most
// maximumPropertyListDepth nested dictionaries and arrays.
std::expected<PlistPtr, CodeSignError> parseXmlPropertyList(std::string_view xml);

// The XML text of a node (which must come from parseXmlPropertyList or be built by this layer, so
// that its depth is bounded).
std::string propertyListToXml(plist_t node);

} // namespace kestrow::codesign
