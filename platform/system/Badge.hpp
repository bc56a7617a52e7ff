#pragma once

// A passkey: a function that takes a Badge<T> can be called only by T, because only T can make
// one. It opens one function to one class, where a friend declaration would open every private
// member. A badge is made at the call (pass {}) and cannot be copied or moved.

namespace kestrow {

template <typename T>
class Badge {
public:
    Badge(const Badge&) = delete;
    Badge& operator=(const Badge&) = delete;

private:
    friend T;
    constexpr Badge() = default;
};

} // namespace kestrow
