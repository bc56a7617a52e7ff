#pragma once

// A process-wide object made on first use and never destroyed. Threads of a global queue (a peer
// check, say) may still be at work while the process exits and runs static destructors; state
// they use must outlive them. The storage has a trivial destructor, so nothing is registered to
// run at exit.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace kestrow::system {

template <typename T>
class NeverDestroyed {
public:
    template <typename... Args>
    explicit NeverDestroyed(Args&&... args)
    {
        std::construct_at(reinterpret_cast<T*>(m_storage), std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }

private:
    alignas(T) std::byte m_storage[sizeof(T)];
};

} // namespace kestrow::system
