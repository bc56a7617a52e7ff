// libFuzzer target for the message decoder: whatever bytes a peer sends must be refused or decoded,
// never crash, hang or leak. The first byte picks a method, the second whether the bytes are its
// arguments or its reply; the rest is a frame header followed by the body.

#include "platform/ipc/MessageCodec.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace kestrow;
using namespace kestrow::ipc;

namespace {

const Interface& fuzzInterface()
{
    static const Interface interface = [] {
        using V = std::vector<ValueType>;
        Interface made({
            { "all:reply:", V { ValueType::integer, ValueType::boolean, ValueType::string, ValueType::data, ValueType::surface },
                V { ValueType::string, ValueType::surface, ValueType::boolean } },
            { "surface:", V {}, V { ValueType::surface } },
            { "oneWay:", V { ValueType::string }, std::nullopt },
            { "none:", V {}, V {} },
        });
        made.setClasses({ ValueClass::surface }, "all:reply:", 1, OfReply::yes);
        made.setClasses({ ValueClass::surface }, "surface:", 0, OfReply::yes);
        return made;
    }();
    return interface;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    size_t methodIndex = data[0] % (fuzzInterface().methods().size() + 1); // one past the end too
    auto ofReply = (data[1] & 1) ? OfReply::yes : OfReply::no;
    auto bytes = std::span(reinterpret_cast<const std::byte*>(data + 2), size - 2);
    if (bytes.size() >= sizeof(FrameHeader)) {
        auto header = parseHeader(bytes.first<sizeof(FrameHeader)>());
        if (header && header->kind == FrameKind::hello)
            (void)decodeHello(bytes.subspan(sizeof(FrameHeader)));
    }
    auto values = decodeValues(bytes, {}, fuzzInterface(), methodIndex, ofReply);
    if (values) {
        // Whatever decodes must encode again to the same bytes: the two sides agree.
        auto again = encodeFrame(FrameKind::reply, 1, fuzzInterface(), methodIndex, ofReply, *values);
        if (!again || again->bytes.size() != bytes.size() + sizeof(FrameHeader)
            || std::memcmp(again->bytes.data() + sizeof(FrameHeader), bytes.data(), bytes.size()) != 0)
            __builtin_trap();
    }
    return 0;
}
