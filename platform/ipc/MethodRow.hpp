#pragma once

// One row of a protocol's method table: a selector, the protocol's operation (a member pointer)
// and the positions where surfaces may travel. What the table makes of its rows (the Interface,
// the sending and the dispatch) is in MethodTable.hpp; a protocol's public header needs only this.

#include "platform/memory/InplaceFunction.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrow::ipc {

// What an operation with a reply takes last: the function it calls, at most once, with the reply's
// values. It keeps in place what the dispatch wraps in it (the message's Reply) and what a
// typical caller captures (an object's weak handle and a session), so a message's reply costs no
// heap allocation at either end.
template<typename Signature>
using ReplyFunction = InplaceFunction<Signature, 48>;

// The bit of a row's surface positions that admits a surface at argument (or reply argument) index.
constexpr uint32_t surfaceAt(size_t index)
{
    return uint32_t(1) << index;
}

template<typename Member>
struct MethodRow {
    std::string_view selector;
    Member member;
    uint32_t argumentSurfaces = 0; // surfaceAt() bits
    uint32_t replySurfaces = 0;
};

} // namespace kestrow::ipc
