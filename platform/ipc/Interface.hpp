#pragma once

#include "platform/system/Export.hpp"

// The description of a protocol that drives encoding and decoding on a connection: its methods
// in order (the method index on the wire is the position in this list), the value types of each
// method's arguments and of its reply (or no reply), and the positions where a surface may travel.
//
// A descriptor (Value.hpp) needs no such admitting: it may travel exactly where a method declares
// one, and a descriptor anywhere else is a type mismatch like any other. A surface may cross only
// where setClasses() allowed it. A surface that arrives anywhere else
// ends the connection; one that a sender tries to put anywhere else is not sent. An Interface is a
// plain value; a connection keeps its own copy, so changing one afterwards changes nothing there.

#include "platform/ipc/Value.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::ipc {

// The classes of objects that setClasses() admits at a position. Surfaces are the only objects
// that need admitting; integers, booleans, strings, data and descriptors always travel where their
// type is declared.
enum class ValueClass {
    surface,
};

enum class OfReply {
    no,
    yes,
};

struct KESTROW_EXPORT Method {
    std::string selector;
    std::vector<ValueType> arguments;
    // None for a one-way message.
    std::optional<std::vector<ValueType>> reply;

    bool operator==(const Method&) const = default;
};

class KESTROW_EXPORT Interface {
public:
    Interface() = default;
    explicit Interface(std::vector<Method> methods);

    // Admits the classes at one argument (or reply argument) of one method. Returns false, and
    // changes nothing, when the selector is unknown, the position does not exist, or a class does
    // not fit the declared type there.
    bool setClasses(const std::set<ValueClass>& classes, std::string_view selector, size_t argumentIndex, OfReply ofReply);

    const std::vector<Method>& methods() const { return m_methods; }
    std::optional<size_t> methodIndex(std::string_view selector) const;

    // The declared types of a method's arguments, or of its reply; none when there is no such
    // method or no reply.
    const std::vector<ValueType>* types(size_t methodIndex, OfReply ofReply) const;
    bool allowsSurface(size_t methodIndex, size_t argumentIndex, OfReply ofReply) const;

    bool operator==(const Interface&) const = default;

private:
    struct Position {
        size_t methodIndex;
        size_t argumentIndex;
        OfReply ofReply;
        auto operator<=>(const Position&) const = default;
    };

    std::vector<Method> m_methods;
    std::set<Position> m_surfacePositions;
};

} // namespace kestrow::ipc
