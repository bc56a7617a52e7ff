#pragma once

// The entitlements a signature grants: a dictionary property list, kept both as its XML text (what
// is signed and displayed) and as the string values that requirements compare against.
//
// A requirement `entitlement["key"] = "value"` holds when the entry is that string, or an array
// with one element equal to it. Entries of any other type (booleans, numbers, dictionaries) never
// match a string. An immutable value; safe to share between threads.

#include "platform/codesign/CodeSignError.hpp"

#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::codesign {

class Entitlements {
public:
    // No entitlements at all: an empty dictionary.
    Entitlements();

    // Reads an XML property list whose top level is a dictionary.
    static std::expected<Entitlements, CodeSignError> fromXml(std::string_view xml);

    bool matches(std::string_view key, std::string_view value) const;
    // Whether the entry is the boolean true: an entitlement that allows something (as
    // allowJitEntitlement does).
    bool grants(std::string_view key) const;

    // The XML property list of the dictionary.
    const std::string& xml() const { return m_xml; }

    // Every key, with its string value or the string elements of its array (none for entries of
    // other types), for display.
    const std::map<std::string, std::vector<std::string>, std::less<>>& strings() const { return m_strings; }

private:
    std::string m_xml;
    std::map<std::string, std::vector<std::string>, std::less<>> m_strings;
    std::set<std::string, std::less<>> m_granted;
};

// Lets a program run code from memory that is no file's: what a just-in-time compiler (a software
// Vulkan driver's, a script engine's) makes at run time. Without it, such memory in a peer is taken
// for code put there to hide (codesign/ProcessCode.hpp).
inline constexpr std::string_view allowJitEntitlement = "com.apple.security.cs.allow-jit";

} // namespace kestrow::codesign
