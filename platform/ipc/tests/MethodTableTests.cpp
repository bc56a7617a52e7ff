/*
 * Checks how a table of rows, each pairing a selector with a member function, becomes an interface
 * description and a set of dispatchers. The argument types come from the operations' signatures,
 * and each dispatcher turns a list of packed values into a call on a Greeter. The recording
 * implementation writes down each call that reaches it, so the tests can tell a delivered message
 * from a refused one. None of the operations here answers.
 */
#include "platform/ipc/MethodTable.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ipc = kestrow::ipc;

namespace {

class Greeter {
public:
    using Answer = std::move_only_function<void(std::optional<std::string>, std::shared_ptr<kestrow::Surface>)>;
    virtual ~Greeter() = default;
    // An absent value is accepted for title, as its type is optional, but refused for name. The
    // trailing Answer is no argument: the selector has four parts, while the message carries three
    // values.
    virtual void greet(std::string name, std::optional<std::string> title, int64_t times, Answer answer) = 0;
    virtual void note(ipc::Data data, bool loud) = 0;
    virtual void exchange(ipc::Descriptor file, ipc::ReplyFunction<void(ipc::Descriptor)> answer) = 0;
};

// A descriptor needs no row bits: its declared type is its admission.
inline constexpr std::tuple greeterMethods {
    ipc::MethodRow { "greet:title:times:reply:", &Greeter::greet, 0, ipc::surfaceAt(1) },
    ipc::MethodRow { "note:loud:", &Greeter::note },
    ipc::MethodRow { "exchange:reply:", &Greeter::exchange },
};

class RecordingGreeter final : public Greeter {
public:
    void greet(std::string name, std::optional<std::string> title, int64_t times, Answer) override
    {
        calls.push_back(name + "/" + title.value_or("-") + "/" + std::to_string(times));
    }
    // Four bytes with loud set are recorded as "4!", with loud unset as "4.".
    void note(ipc::Data data, bool loud) override { calls.push_back(std::to_string(data.size()) + (loud ? "!" : ".")); }
    void exchange(ipc::Descriptor file, ipc::ReplyFunction<void(ipc::Descriptor)>) override
    {
        // Tests the handle alone, so a default-constructed OwnedFd behind it still counts as a
        // file.
        calls.push_back(file ? "a file" : "no file");
    }
    std::vector<std::string> calls;
};

} // namespace

TEST(MethodTableTest, TheInterfaceComesFromTheOperationsSignaturesAndTheRowsSurfacePositions)
{
    using ipc::ValueType;
    ipc::Interface expected({
        { "greet:title:times:reply:", { ValueType::string, ValueType::string, ValueType::integer },
            std::vector { ValueType::string, ValueType::surface } },
        { "note:loud:", { ValueType::data, ValueType::boolean }, std::nullopt },
        { "exchange:reply:", { ValueType::descriptor }, std::vector { ValueType::descriptor } },
    });
    // Position 1 of the reply is the surface, counting from 0 after the string; this matches
    // surfaceAt(1) in the row.
    ASSERT_TRUE(expected.setClasses({ ipc::ValueClass::surface }, "greet:title:times:reply:", 1, ipc::OfReply::yes));
    EXPECT_EQ(ipc::interfaceOf(greeterMethods), expected);
    static_assert(ipc::indexOf(greeterMethods, "note:loud:") == 1);
}

struct DispatchCase : kestrow::testing::NamedCase {
    std::string selector;
    ipc::Values arguments;
    std::optional<std::string> call; // none: not delivered
};

class MethodTableDispatchTest : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(MethodTableDispatchTest, DeliversOnlyArgumentsThatFitTheOperation)
{
    auto interface = ipc::interfaceOf(greeterMethods);
    auto delivers = ipc::dispatchFor<greeterMethods>(interface);
    auto index = interface.methodIndex(GetParam().selector);
    // Must hold before the index is dereferenced to pick the dispatcher.
    ASSERT_TRUE(index);
    RecordingGreeter greeter;
    bool delivered = delivers[*index](greeter, GetParam().arguments, ipc::Reply());
    EXPECT_EQ(delivered, GetParam().call.has_value());
    // A refused message must leave the list empty: returning false after making the call would
    // fail here.
    EXPECT_EQ(greeter.calls, GetParam().call ? std::vector { *GetParam().call } : std::vector<std::string> {});
}

// An empty value keeps its type: an empty Descriptor is delivered as "no file", while an empty
// Surface pointer in the same place is refused. Likewise true does not pass for the integer times.
INSTANTIATE_TEST_SUITE_P(Cases, MethodTableDispatchTest,
    ::testing::Values(DispatchCase { "Greet", "greet:title:times:reply:", ipc::pack("ann", "dr", 3), "ann/dr/3" },
        DispatchCase { "OptionalStringAbsent", "greet:title:times:reply:", ipc::pack("ann", std::nullopt, 1), "ann/-/1" },
        DispatchCase { "RequiredStringAbsent", "greet:title:times:reply:", ipc::pack(std::nullopt, "dr", 1), std::nullopt },
        DispatchCase { "WrongType", "greet:title:times:reply:", ipc::pack("ann", "dr", true), std::nullopt },
        DispatchCase { "TooFew", "greet:title:times:reply:", ipc::pack("ann"), std::nullopt },
        DispatchCase { "OneWay", "note:loud:", ipc::pack(ipc::Data(4), true), "4!" },
        DispatchCase { "Descriptor", "exchange:reply:", ipc::pack(std::make_shared<const kestrow::OwnedFd>()), "a file" },
        DispatchCase { "DescriptorAbsent", "exchange:reply:", ipc::pack(ipc::Descriptor()), "no file" },
        DispatchCase { "SurfaceForADescriptor", "exchange:reply:", ipc::pack(std::shared_ptr<kestrow::Surface>()), std::nullopt }),
    kestrow::testing::caseName);
