#pragma once

// An owned property list (the root node and everything below it), read from or written to the XML
// or the binary encoding with libplist.
//
// The list owns its libplist tree and frees it on destruction; it is move-only. Nodes handed out by
// root() borrow from it. Nothing here is thread-affine, but a list must not be changed while another
// thread reads it.
//
// Inputs are bounded before libplist sees them, because its parsers recurse once per nesting level
// and a few hundred kilobytes of nested arrays would overflow the stack: an XML list may nest at most
// maxNesting elements deep, and a binary list may hold at most maxBinaryObjects objects (which bounds
// its depth). The property lists of this system (configuration, Info, user defaults, entitlements)
// hold a few dozen objects.

#include "platform/plist/Node.hpp"
#include "platform/system/Error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrow::plist {

enum class Format { xml, binary };

class PropertyList {
public:
    static constexpr size_t maxParseBytes = 16 * 1024 * 1024;
    static constexpr size_t maxNesting = 128;
    static constexpr size_t maxBinaryObjects = 16384;

    // An empty dictionary, to be filled with set...() and serialised.
    static PropertyList makeDictionary();

    // Parses either encoding; the binary one is recognised by its "bplist00" header.
    // Fails with EINVAL for anything that is not a property list, and E2BIG beyond the bounds above.
    static std::expected<PropertyList, Error> parse(std::span<const std::byte> data);

    // Reads and parses a regular file of at most maxBytes bytes (EFBIG beyond). Anything else at
    // path (a folder, a FIFO, a device) fails with EINVAL at once, without waiting for a writer.
    static std::expected<PropertyList, Error> readFile(const std::filesystem::path& path, size_t maxBytes);

    std::expected<std::vector<std::byte>, Error> serialize(Format format) const;

    Node root() const { return Node(m_root.get()); }

    // Set an entry of a dictionary root, replacing any value under key. They fail with EINVAL when
    // the root is not a dictionary or a key or text holds a NUL character; setDate also when the date lies outside what libplist stores
    // (seconds from 2001-01-01 in 32 bits: from late 1932 to early 2069). Dates keep microseconds
    // in the binary encoding and whole seconds in XML.
    std::expected<void, Error> setString(const std::string& key, const std::string& value);
    std::expected<void, Error> setDate(const std::string& key, Date value);

private:
    struct FreeNode {
        void operator()(void* node) const;
    };

    explicit PropertyList(void* root) : m_root(root) {}
    std::expected<void, Error> setItem(const std::string& key, void* item, const char* call);

    std::unique_ptr<void, FreeNode> m_root;
};

} // namespace kestrow::plist
