#pragma once

// A protocol declared once, as a compile-time table of its methods; everything else is derived.
//
// A protocol is an abstract class whose operations each take their arguments and, for a method
// with a reply, last a ReplyFunction<void(R...)> (MethodRow.hpp) or a std::move_only_function<void(R...)>
// that the implementation calls at most once. A row of the table names one operation and its selector, and the positions where a surface
// may travel:
//
//   inline constexpr std::tuple methods {
//       ipc::MethodRow { "openOutput:width:height:reply:", &Protocol::openOutput, 0, ipc::surfaceAt(1) },
//       ...
//   };
//
// The operation's C++ signature is the row's signature (as libwayland's signature strings drive
// its marshalling): the parameter types give the argument types, the reply function's parameters
// the reply types, and its absence a one-way message. The position in the table is the method
// index on the wire. From the table come:
//   interfaceOf(table)           the runtime Interface both ends install;
//   MethodSender<table>::send<I> the typed sending side: a message by its index, its reply unpacked;
//   dispatchFor<table>(iface)    the receiving side: one function per method index that checks
//                                the arguments and calls the row's operation through its member
//                                pointer.
// Adding a message is one row and one operation.
//
// A parameter of type std::string travels as a string that must be present: an absent one is
// nonsense from the peer (the message is not delivered). std::optional<std::string> may be absent.
// A parameter of type Descriptor travels wherever it is declared, with no row bits: the operation
// that takes one checks what file it is before use (Value.hpp).

#include "platform/ipc/Interface.hpp"
#include "platform/ipc/MethodRow.hpp"
#include "platform/ipc/RemoteProxy.hpp"
#include "platform/ipc/Reply.hpp"
#include "platform/ipc/Value.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrow::ipc {

// How one C++ parameter travels: its value type, the alternative of Value that carries it, and
// whether a received value is acceptable for it.
template<typename T>
struct WireType;

// A type that travels as itself, any value acceptable.
template<typename T, ValueType Type>
struct PlainWireType {
    static constexpr ValueType type = Type;
    using Carrier = T;
    static bool acceptable(const Carrier&) { return true; }
    static T take(Carrier&& value) { return std::move(value); }
};

template<>
struct WireType<int64_t> : PlainWireType<int64_t, ValueType::integer> {};
template<>
struct WireType<bool> : PlainWireType<bool, ValueType::boolean> {};
template<>
struct WireType<std::optional<std::string>> : PlainWireType<std::optional<std::string>, ValueType::string> {};
template<>
struct WireType<Data> : PlainWireType<Data, ValueType::data> {};
template<>
struct WireType<std::shared_ptr<Surface>> : PlainWireType<std::shared_ptr<Surface>, ValueType::surface> {};
template<>
struct WireType<Descriptor> : PlainWireType<Descriptor, ValueType::descriptor> {};

// A string that must be present.
template<>
struct WireType<std::string> {
    static constexpr ValueType type = ValueType::string;
    using Carrier = std::optional<std::string>;
    static bool acceptable(const Carrier& value) { return value.has_value(); }
    static std::string take(Carrier&& value) { return std::move(*value); }
};

template<typename T>
using WireOf = WireType<std::remove_cvref_t<T>>;

namespace detail {

template<typename F>
struct ReplyTraits {
    static constexpr bool isReply = false;
    using Values = std::tuple<>;
};

template<typename... R>
struct ReplyTraits<std::move_only_function<void(R...)>> {
    static constexpr bool isReply = true;
    using Values = std::tuple<std::remove_cvref_t<R>...>;
};

template<typename... R, size_t Capacity>
struct ReplyTraits<InplaceFunction<void(R...), Capacity>> {
    static constexpr bool isReply = true;
    using Values = std::tuple<std::remove_cvref_t<R>...>;
};

template<typename Tuple, typename Sequence>
struct Take;

template<typename Tuple, size_t... I>
struct Take<Tuple, std::index_sequence<I...>> {
    using type = std::tuple<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>...>;
};

template<typename... P>
struct LastOf {
    using type = void;
};

template<typename First, typename... Rest>
struct LastOf<First, Rest...> {
    using type = std::tuple_element_t<sizeof...(Rest), std::tuple<First, Rest...>>;
};

template<typename Tuple>
std::vector<ValueType> typesOf()
{
    return []<typename... T>(std::type_identity<std::tuple<T...>>) {
        return std::vector<ValueType> { WireOf<T>::type... };
    }(std::type_identity<Tuple>());
}

} // namespace detail

// What a row's member pointer says about its message.
template<typename Member>
struct Signature;

template<typename C, typename... P>
struct Signature<void (C::*)(P...)> {
    using Protocol = C;
    using Last = typename detail::LastOf<P...>::type;
    static constexpr bool hasReply = detail::ReplyTraits<std::remove_cvref_t<Last>>::isReply;
    using Arguments = typename detail::Take<std::tuple<P...>, std::make_index_sequence<sizeof...(P) - (hasReply ? 1 : 0)>>::type;
    using ReplyHandler = std::conditional_t<hasReply, std::remove_cvref_t<Last>, void>;
    using ReplyValues = typename detail::ReplyTraits<std::remove_cvref_t<Last>>::Values;
};

template<const auto& Table, size_t I>
using RowSignature = Signature<decltype(std::get<I>(Table).member)>;

// The index of the row with this selector; a selector not in the table does not compile.
template<typename Table>
consteval size_t indexOf(const Table& table, std::string_view selector)
{
    size_t found = std::tuple_size_v<Table>;
    size_t index = 0;
    std::apply([&](const auto&... row) { ((row.selector == selector && found == std::tuple_size_v<Table> ? found = index : 0, ++index), ...); }, table);
    if (found == std::tuple_size_v<Table>)
        throw "no such selector in the table";
    return found;
}

template<typename Table>
Interface interfaceOf(const Table& table)
{
    std::vector<Method> methods;
    std::apply(
        [&]<typename... Member>(const MethodRow<Member>&... row) {
            (methods.push_back(Method {
                 std::string(row.selector),
                 detail::typesOf<typename Signature<Member>::Arguments>(),
                 Signature<Member>::hasReply ? std::optional(detail::typesOf<typename Signature<Member>::ReplyValues>()) : std::nullopt }),
                ...);
        },
        table);
    Interface interface(std::move(methods));
    auto admit = [&](std::string_view selector, uint32_t positions, OfReply ofReply) {
        for (size_t index = 0; index < 32; ++index) {
            if (positions & surfaceAt(index))
                interface.setClasses({ ValueClass::surface }, selector, index, ofReply);
        }
    };
    std::apply([&](const auto&... row) {
        (admit(row.selector, row.argumentSurfaces, OfReply::no), ...);
        (admit(row.selector, row.replySurfaces, OfReply::yes), ...);
    }, table);
    return interface;
}

// The typed values of a message as the tuple of their carriers, or nothing when the list does not
// match (count, types) or a value is not acceptable for its parameter.
template<typename Tuple>
auto unpackAs(Values values)
{
    return [&]<typename... T>(std::type_identity<std::tuple<T...>>) -> std::optional<std::tuple<typename WireOf<T>::Carrier...>> {
        auto carried = unpack<typename WireOf<T>::Carrier...>(std::move(values));
        if (!carried)
            return std::nullopt;
        bool acceptable = std::apply([](const auto&... value) { return (WireOf<T>::acceptable(value) && ...); }, *carried);
        if (!acceptable)
            return std::nullopt;
        return carried;
    }(std::type_identity<Tuple>());
}

// The sending side of a table: send<I>(arguments..., reply) with the row's own parameter types.
template<const auto& Table>
class MethodSender {
public:
    explicit MethodSender(std::shared_ptr<RemoteProxy> proxy)
        : m_proxy(std::move(proxy))
    {
    }

    // Arguments that cannot travel at all (a string that is not UTF-8, a message too large) fail
    // alone: the reply runs with default values (the protocol's refusal) on the connection's queue,
    // and a one-way message is not sent.
    template<size_t I, typename... A>
    void send(A&&... arguments)
    {
        using Row = RowSignature<Table, I>;
        if constexpr (Row::hasReply) {
            auto all = std::forward_as_tuple(std::forward<A>(arguments)...);
            constexpr size_t count = sizeof...(A) - 1;
            auto values = [&]<size_t... K>(std::index_sequence<K...>) {
                return pack(std::forward<std::tuple_element_t<K, decltype(all)>>(std::get<K>(all))...);
            }(std::make_index_sequence<count>());
            typename Row::ReplyHandler reply = std::move(std::get<count>(all));
            m_proxy->send(I, std::move(values), typedReply<typename Row::ReplyValues>(std::move(reply)),
                RemoteProxy::Unencodable::refuse);
        } else {
            m_proxy->send(I, pack(std::forward<A>(arguments)...), {}, RemoteProxy::Unencodable::refuse);
        }
    }

private:
    // Unpacks the answer; an empty list is the refusal of an unencodable request.
    template<typename ReplyValues, typename F>
    static RemoteProxy::ReplyHandler typedReply(F handler)
    {
        return [handler = std::move(handler)](Values values) mutable {
            if (values.empty() && std::tuple_size_v<ReplyValues> != 0) {
                std::apply(handler, ReplyValues {});
                return;
            }
            if (auto typed = unpackAs<ReplyValues>(std::move(values)))
                std::apply(handler, std::move(*typed));
        };
    }

    const std::shared_ptr<RemoteProxy> m_proxy;
};

// The receiving side of a table: a function per row that checks the arguments and calls the row's
// operation; false when the arguments are nonsense (the Reply is then dropped).
template<typename Protocol>
using Deliver = bool (*)(Protocol& protocol, Values arguments, Reply reply);

template<const auto& Table, size_t I>
bool deliverRow(typename RowSignature<Table, I>::Protocol& protocol, Values arguments, Reply reply)
{
    using Row = RowSignature<Table, I>;
    auto values = unpackAs<typename Row::Arguments>(std::move(arguments));
    if (!values)
        return false;
    constexpr auto member = std::get<I>(Table).member;
    [&]<typename... T>(std::type_identity<std::tuple<T...>>) {
        std::apply(
            [&](auto&&... carried) {
                if constexpr (Row::hasReply) {
                    (protocol.*member)(WireOf<T>::take(std::move(carried))...,
                        typename Row::ReplyHandler([reply = std::move(reply)](auto... answer) mutable { reply.send(std::move(answer)...); }));
                } else {
                    (protocol.*member)(WireOf<T>::take(std::move(carried))...);
                }
            },
            std::move(*values));
    }(std::type_identity<typename Row::Arguments>());
    return true;
}

// The delivering functions by the method indices of interface (matched by selector); null where
// the interface has a method the table does not know.
template<const auto& Table>
auto dispatchFor(const Interface& interface)
{
    using Protocol = typename RowSignature<Table, 0>::Protocol;
    std::vector<Deliver<Protocol>> delivers(interface.methods().size(), nullptr);
    [&]<size_t... I>(std::index_sequence<I...>) {
        auto place = [&](std::string_view selector, Deliver<Protocol> deliver) {
            if (auto index = interface.methodIndex(selector))
                delivers[*index] = deliver;
        };
        (place(std::get<I>(Table).selector, &deliverRow<Table, I>), ...);
    }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Table)>>>());
    return delivers;
}

} // namespace kestrow::ipc
