#pragma once

// The values that travel in messages, and the small templates that turn typed C++ arguments into
// a message's value list and back. Which types a message carries is fixed by its Interface; the
// decoder has checked a received list against it before anyone sees it.
//
//   integer     int64_t
//   boolean     bool
//   string      std::optional<std::string>      (may be absent; valid UTF-8)
//   data        Data (bytes)
//   surface     std::shared_ptr<Surface>        (may be absent: nullptr)
//   descriptor  Descriptor: any file descriptor (may be absent: nullptr)
//
// A descriptor arrives as whatever file the peer sent: the decoder only knows that it came where
// the interface declares one. The receiver checks what the descriptor is before use (fstat, the
// seals of a memfd, the kind of an eventfd), as it would any other value from across a process
// boundary. It stays open for as long as anyone holds the value.
//
// A value list owns its room and its strings' room: when it goes, they go back to be reused by
// this thread's next message (memory::Recycled), so sending, receiving and answering messages
// takes no memory from the heap for them in steady state, and nobody hands them back by hand.

#include "platform/memory/Recycled.hpp"
#include "platform/memory/RecycledString.hpp"
#include "platform/memory/RecycledVectors.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/system/OwnedFd.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace kestrow::ipc {

enum class ValueType : uint8_t {
    integer,
    boolean,
    string,
    data,
    surface,
    descriptor,
};

using Data = std::vector<std::byte>;
// Shared, so that a value can be copied and a frame waiting to be sent can hold it; const, so that
// no holder can close it under the others.
using Descriptor = std::shared_ptr<const OwnedFd>;
// The alternatives are in the order of ValueType.
using Value = std::variant<int64_t, bool, std::optional<std::string>, Data, std::shared_ptr<Surface>, Descriptor>;

// Where a value list's room goes when the list goes, and its strings' room with it.
struct ValueListShelf {
    // A message's value list rarely has more than a few entries.
    using Lists = memory::RecycledVectors<std::vector<Value>, 256, 16, 16 * 1024>;

    static std::vector<Value> take(size_t capacity) { return Lists::take(capacity); }
    static void give(std::vector<Value>&& values)
    {
        for (auto& value : values) {
            if (auto* string = std::get_if<std::optional<std::string>>(&value); string && *string)
                memory::RecycledStrings::give(std::move(**string));
        }
        Lists::give(std::move(values));
    }
};

// A message's values, in the order of its Interface's types.
using Values = memory::Recycled<std::vector<Value>, ValueListShelf>;

inline ValueType typeOf(const Value& value)
{
    return static_cast<ValueType>(value.index());
}

inline Value toValue(bool value) { return Value(std::in_place_index<1>, value); }
template<std::integral T>
    requires(!std::same_as<T, bool>)
Value toValue(T value) { return Value(std::in_place_index<0>, static_cast<int64_t>(value)); }
inline Value toValue(std::string value) { return Value(std::in_place_index<2>, std::move(value)); }
inline Value toValue(const char* value) { return Value(std::in_place_index<2>, std::string(value)); }
inline Value toValue(std::optional<std::string> value) { return Value(std::in_place_index<2>, std::move(value)); }
inline Value toValue(std::nullopt_t) { return Value(std::in_place_index<2>, std::nullopt); }
inline Value toValue(Data value) { return Value(std::in_place_index<3>, std::move(value)); }
inline Value toValue(std::shared_ptr<Surface> value) { return Value(std::in_place_index<4>, std::move(value)); }
inline Value toValue(Descriptor value) { return Value(std::in_place_index<5>, std::move(value)); }

// pack(name, width, height) -> the value list of a message.
template<typename... T>
Values pack(T&&... values)
{
    auto result = Values::withRoom(sizeof...(T));
    (result.push_back(toValue(std::forward<T>(values))), ...);
    return result;
}

// unpack<std::optional<std::string>, int64_t>(values): the list as a tuple of those types, or
// nothing when the count or a type differs. The list, and any string left in it, go back to be
// reused.
template<typename... T>
std::optional<std::tuple<T...>> unpack(Values values)
{
    std::optional<std::tuple<T...>> result;
    bool matches = values.size() == sizeof...(T) && [&]<size_t... I>(std::index_sequence<I...>) {
        return (std::holds_alternative<T>(values[I]) && ...);
    }(std::index_sequence_for<T...>());
    if (matches) {
        [&]<size_t... I>(std::index_sequence<I...>) {
            result.emplace(std::get<T>(std::move(values[I]))...);
        }(std::index_sequence_for<T...>());
    }
    return result;
}

} // namespace kestrow::ipc
