#pragma once

// One row of a protocol's method table: a selector, the protocol's operation (a member pointer)
// and the positions where surfaces may travel. What the table makes of its rows (the Interface,
// the sending and the dispatch) is in MethodTable.hpp; a protocol's public header needs only this.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrow::ipc {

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
