#pragma once

// A borrowed view of one node inside a PropertyList.
//
// A Node does not own anything: it is valid while the PropertyList it came from lives and is not
// changed (set... replaces nodes). Reading never fails loudly: a node of another type, or a value
// this layer cannot represent, reads as absent. Like its PropertyList, a Node may be read from any
// thread as long as nobody changes the list at the same time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrow::plist {

// Seconds since the Unix epoch in double precision; the same type as the kit's kestrow::Date.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

enum class Type { boolean, integer, real, string, array, dictionary, date, data, other };

class Node {
public:
    // node is a plist_t of libplist; the header keeps libplist out of its users' includes.
    explicit Node(void* node) : m_node(node) {}

    Type type() const;

    std::optional<bool> boolean() const;
    // The 64-bit value as a signed integer. libplist keeps one 64-bit value per integer, so an
    // unsigned value above INT64_MAX reads as a negative number.
    std::optional<int64_t> integer() const;
    std::optional<double> real() const;
    std::optional<std::string> string() const;
    // Absent outside the range a list date can carry here (see PropertyList::setDate).
    std::optional<Date> date() const;

    // The value under key when this is a dictionary that has it.
    std::optional<Node> get(const std::string& key) const;
    // The entries of a dictionary in the list's order; empty for any other node.
    std::vector<std::pair<std::string, Node>> entries() const;
    // The elements of an array; empty for any other node.
    std::vector<Node> elements() const;

private:
    void* m_node;
};

} // namespace kestrow::plist
