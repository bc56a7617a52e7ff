#pragma once

// A move-only function, like std::move_only_function, that keeps a callable of up to Capacity bytes
// inside itself. The standard one keeps only what fits in three pointers, so a reply handler that
// captures a connection's handle and a serial, or wraps another handler, costs a heap allocation
// per message; sized for what a hot path carries, this one costs none. A callable that is larger,
// more strictly aligned or may throw when moved still works: it is kept on the heap.
//
// Invoking an empty function is a programming error (it aborts). An empty function pointer,
// std::function, std::move_only_function or InplaceFunction given to the constructor makes an
// empty function.

#include <concepts>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kestrow {

template<typename Signature, size_t Capacity>
class InplaceFunction;

namespace detail {

template<typename T>
bool isEmptyCallable(const T& callable)
{
    if constexpr (std::is_pointer_v<T> || std::is_member_pointer_v<T>)
        return callable == nullptr;
    else
        return false;
}

template<typename Signature>
bool isEmptyCallable(const std::function<Signature>& callable) { return !callable; }
template<typename Signature>
bool isEmptyCallable(const std::move_only_function<Signature>& callable) { return !callable; }
template<typename Signature, size_t Capacity>
bool isEmptyCallable(const InplaceFunction<Signature, Capacity>& callable) { return !callable; }

} // namespace detail

template<typename R, typename... A, size_t Capacity>
class InplaceFunction<R(A...), Capacity> {
public:
    InplaceFunction() noexcept = default;
    InplaceFunction(std::nullptr_t) noexcept { }

    template<typename F>
        requires(!std::same_as<std::remove_cvref_t<F>, InplaceFunction> && std::is_invocable_r_v<R, std::decay_t<F>&, A...>)
    InplaceFunction(F&& callable)
    {
        using T = std::decay_t<F>;
        if (detail::isEmptyCallable(callable))
            return;
        if constexpr (keptInPlace<T>) {
            ::new (static_cast<void*>(m_storage)) T(std::forward<F>(callable));
            m_operations = &inPlace<T>;
        } else {
            auto kept = std::make_unique<T>(std::forward<F>(callable));
            ::new (static_cast<void*>(m_storage)) T*(kept.release());
            m_operations = &onHeap<T>;
        }
    }

    InplaceFunction(InplaceFunction&& other) noexcept { take(other); }

    InplaceFunction& operator=(InplaceFunction&& other) noexcept
    {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }

    InplaceFunction& operator=(std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }

    InplaceFunction(const InplaceFunction&) = delete;
    InplaceFunction& operator=(const InplaceFunction&) = delete;

    ~InplaceFunction() { reset(); }

    explicit operator bool() const noexcept { return m_operations != nullptr; }

    R operator()(A... arguments)
    {
        if (!m_operations)
            std::abort();
        return m_operations->invoke(m_storage, std::forward<A>(arguments)...);
    }

    // Whether a callable of type T is kept inside, with no heap allocation.
    template<typename T>
    static constexpr bool keptInPlace = sizeof(T) <= Capacity && alignof(T) <= alignof(std::max_align_t)
        && std::is_nothrow_move_constructible_v<T>;

private:
    struct Operations {
        R (*invoke)(void* storage, A&&... arguments);
        // Moves the callable from one storage into another, leaving the first with nothing to destroy.
        void (*relocate)(void* from, void* to) noexcept;
        void (*destroy)(void* storage) noexcept;
    };

    template<typename T>
    static constexpr Operations inPlace {
        [](void* storage, A&&... arguments) -> R { return std::invoke(*static_cast<T*>(storage), std::forward<A>(arguments)...); },
        [](void* from, void* to) noexcept {
            ::new (to) T(std::move(*static_cast<T*>(from)));
            static_cast<T*>(from)->~T();
        },
        [](void* storage) noexcept { static_cast<T*>(storage)->~T(); },
    };

    template<typename T>
    static constexpr Operations onHeap {
        [](void* storage, A&&... arguments) -> R { return std::invoke(**static_cast<T**>(storage), std::forward<A>(arguments)...); },
        [](void* from, void* to) noexcept { ::new (to) T*(*static_cast<T**>(from)); },
        [](void* storage) noexcept { std::unique_ptr<T> owned(*static_cast<T**>(storage)); },
    };

    void take(InplaceFunction& other) noexcept
    {
        if (!other.m_operations)
            return;
        other.m_operations->relocate(other.m_storage, m_storage);
        m_operations = std::exchange(other.m_operations, nullptr);
    }

    void reset() noexcept
    {
        if (auto operations = std::exchange(m_operations, nullptr))
            operations->destroy(m_storage);
    }

    alignas(std::max_align_t) std::byte m_storage[Capacity < sizeof(void*) ? sizeof(void*) : Capacity];
    const Operations* m_operations = nullptr;
};

} // namespace kestrow
