#pragma once

#include "platform/system/Export.hpp"

// A random (version 4) 128-bit identifier, compared by value. The kit uses it to name one
// incarnation of a client's connection and one open request of an output, so all that matters is
// that two fresh values never compare equal.

#include <array>
#include <cstdint>

namespace kestrow {

class KESTROW_EXPORT Uuid {
public:
    static Uuid random();

    bool operator==(const Uuid&) const = default;

private:
    std::array<uint8_t, 16> m_bytes {};
};

} // namespace kestrow
