/*
 * Tests the message codec against one small interface: round trips, values the encoder must
 * refuse, hand-written bodies and headers the decoder must refuse, and descriptors that arrive
 * with a body. The tests pick a method by its position in testInterface() (0 is everything:reply:,
 * 1 is surface:reply:, 2 is oneWay:), so reordering those entries changes what every index and
 * expected result refers to.
 */
#include "platform/ipc/Limits.hpp"
#include "platform/ipc/MessageCodec.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <cstring>
#include <fcntl.h>

using namespace kestrow;
using namespace kestrow::ipc;

namespace {

Interface testInterface()
{
    Interface interface({
        Method { "everything:reply:", { ValueType::integer, ValueType::boolean, ValueType::string, ValueType::data },
            std::vector { ValueType::string, ValueType::surface } },
        Method { "surface:reply:", { ValueType::integer }, std::vector { ValueType::surface } },
        Method { "oneWay:", { ValueType::string }, std::nullopt },
    });
    // A surface type alone admits nothing; this call admits the one position. Reply position 1 of
    // everything:reply: gets no such call, and the refusal tests rely on that.
    interface.setClasses({ ValueClass::surface }, "surface:reply:", 0, OfReply::yes);
    return interface;
}

// decodeValues takes the body alone, so the fixed-size header in front of it is cut off.
std::vector<std::byte> bodyOf(const EncodedFrame& frame)
{
    return { frame.bytes.begin() + sizeof(FrameHeader), frame.bytes.end() };
}

// Takes ints so that a case can mix numbers and character literals; neither converts to std::byte
// without the cast.
std::vector<std::byte> bytes(std::initializer_list<int> values)
{
    std::vector<std::byte> out;
    for (int v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

class MessageCodecTest : public kestrow::testing::FdLeakCheckedTest {};

} // namespace

TEST_F(MessageCodecTest, ValuesOfEveryTypeSurviveEncodingAndDecoding)
{
    auto interface = testInterface();
    // The second list holds the edge values: the largest integer, an absent string and empty data.
    for (auto& arguments : { pack(int64_t(-5), true, std::string("naïve \"q\""), Data { std::byte { 0 }, std::byte { 255 } }),
             pack(int64_t(INT64_MAX), false, std::nullopt, Data {}) }) {
        auto frame = encodeFrame(FrameKind::request, 7, interface, 0, OfReply::no, arguments);
        ASSERT_TRUE(frame);
        FrameHeader header;
        std::memcpy(&header, frame->bytes.data(), sizeof header);
        EXPECT_EQ(header.bodySize, frame->bytes.size() - sizeof header);
        EXPECT_EQ(header.serial, 7u);
        auto decoded = decodeValues(bodyOf(*frame), {}, interface, 0, OfReply::no);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, arguments);
    }
}

TEST_F(MessageCodecTest, TheEncoderRefusesValuesThatDoNotFitTheInterface)
{
    auto interface = testInterface();
    auto surface = Surface::create(4, 4);
    ASSERT_TRUE(surface);
    // Reply argument 1 of everything:reply: is a surface position that was never admitted.
    EXPECT_FALSE(encodeFrame(FrameKind::reply, 1, interface, 0, OfReply::yes, pack(std::string("x"), *surface)));
    // The same position takes an absent surface, so admission matters only when there is a surface
    // to send.
    EXPECT_TRUE(encodeFrame(FrameKind::reply, 1, interface, 0, OfReply::yes, pack(std::string("x"), std::shared_ptr<Surface>())));
    // Method 1 takes one integer: it gets a boolean, then one value too many. Index 9 lies past
    // the three methods, 0xff occurs in no UTF-8 text, and the last string fills maxMessageSize by
    // itself, leaving no room for the 5 bytes that go with it.
    EXPECT_FALSE(encodeFrame(FrameKind::request, 1, interface, 1, OfReply::no, pack(true)));
    EXPECT_FALSE(encodeFrame(FrameKind::request, 1, interface, 1, OfReply::no, pack(1, 2)));
    EXPECT_FALSE(encodeFrame(FrameKind::request, 1, interface, 9, OfReply::no, pack(1)));
    EXPECT_FALSE(encodeFrame(FrameKind::request, 0, interface, 2, OfReply::no, pack(std::string("\xff"))));
    EXPECT_FALSE(encodeFrame(FrameKind::request, 0, interface, 2, OfReply::no, pack(std::string(maxMessageSize, 'x'))));
}

// A sender may ask fitsInMessage before it hands values to a connection, so the two must agree to
// the byte: a message it lets through that the encoder refuses would fail the whole connection.
TEST_F(MessageCodecTest, WhatFitsInAMessageIsExactlyWhatTheEncoderTakes)
{
    auto interface = testInterface();
    // oneWay: is a string (5 bytes besides its own); everything:reply: adds an integer (9), a
    // boolean (2) and data (5).
    constexpr size_t stringRoom = maxMessageSize - 5;
    // The fixed cost is 21 bytes. A string of everythingRoom - 10 bytes with 10 bytes of data
    // makes 21 + everythingRoom = maxMessageSize, which just fits; 11 bytes of data is one too
    // many.
    constexpr size_t everythingRoom = maxMessageSize - 5 - 9 - 2 - 5;
    struct Case {
        const char* name;
        size_t methodIndex;
        Values values;
        bool fits;
    };
    // Of the two bad encodings, "ok\xc3" ends in a lead byte whose continuation is absent, and
    // "\xc0\xaf" spells '/' in two bytes where UTF-8 demands one.
    const Case cases[] = {
        { "a string that fills the body", 2, pack(std::string(stringRoom, 'x')), true },
        { "a string one byte longer", 2, pack(std::string(stringRoom + 1, 'x')), false },
        { "a string that is not UTF-8", 2, pack(std::string("ok\xc3")), false },
        { "an overlong encoding", 2, pack(std::string("\xc0\xaf")), false },
        { "multi-byte characters", 2, pack(std::string("naïve ✓ 😀")), true },
        { "string and data that fill the body", 0,
            pack(int64_t(1), true, std::string(everythingRoom - 10, 'x'), Data(10)), true },
        { "string and data one byte over", 0, pack(int64_t(1), true, std::string(everythingRoom - 10, 'x'), Data(11)),
            false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitsInMessage(c.values), c.fits) << c.name;
        EXPECT_EQ(encodeFrame(FrameKind::request, 1, interface, c.methodIndex, OfReply::no, c.values).has_value(), c.fits)
            << c.name;
    }
}

// In aggregate initialization the base comes first, so the leading string of each case goes to
// NamedCase.
struct MalformedBody : kestrow::testing::NamedCase {
    size_t methodIndex;
    OfReply ofReply;
    std::vector<std::byte> body;
};

class MalformedBodyTest : public MessageCodecTest, public ::testing::WithParamInterface<MalformedBody> {};

TEST_P(MalformedBodyTest, IsRefused)
{
    auto interface = testInterface();
    EXPECT_FALSE(decodeValues(GetParam().body, {}, interface, GetParam().methodIndex, GetParam().ofReply));
}

// An integer takes 9 bytes, tag included, so trailingBytes is a valid integer plus one byte, and
// the body of unknownMethod is valid in itself: only its index 7 is wrong. stringLongerThanBody
// announces 9 bytes and brings one. replyOfOneWayMessage has nothing to decode and must still
// fail, because oneWay: has no reply.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedBodyTest,
    ::testing::Values(MalformedBody { "empty", 1, OfReply::no, {} },
        MalformedBody { "truncatedInteger", 1, OfReply::no, bytes({ 0x01, 1, 2, 3 }) },
        MalformedBody { "wrongTag", 1, OfReply::no, bytes({ 0x02, 1 }) },
        MalformedBody { "trailingBytes", 1, OfReply::no, bytes({ 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0 }) },
        MalformedBody { "booleanNotZeroOrOne", 0, OfReply::no, bytes({ 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 2 }) },
        MalformedBody { "stringLongerThanBody", 2, OfReply::no, bytes({ 0x03, 9, 0, 0, 0, 'a' }) },
        MalformedBody { "stringNotUtf8", 2, OfReply::no, bytes({ 0x03, 2, 0, 0, 0, 0xc0, 0x80 }) },
        MalformedBody { "hugeLength", 2, OfReply::no, bytes({ 0x03, 0xff, 0xff, 0xff, 0xff }) },
        MalformedBody { "surfaceWhereNoneIsAdmitted", 0, OfReply::yes,
            bytes({ 0x04, 0x06, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0 }) },
        MalformedBody { "surfaceWithoutDescriptor", 1, OfReply::yes,
            bytes({ 0x06, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0 }) },
        MalformedBody { "unknownMethod", 7, OfReply::no, bytes({ 0x01, 0, 0, 0, 0, 0, 0, 0, 0 }) },
        MalformedBody { "replyOfOneWayMessage", 2, OfReply::yes, {} }),
    kestrow::testing::caseName);

TEST_F(MessageCodecTest, DescriptorsNoSurfaceClaimsAreClosedAndRefused)
{
    auto interface = testInterface();
    // Any kind of descriptor will do here, since nothing in the body refers to it.
    auto fd = system::eventfd(0, 0);
    ASSERT_TRUE(fd);
    std::vector<OwnedFd> fds;
    fds.push_back(std::move(*fd));
    auto body = bytes({ 0x07 }); // an absent surface: the descriptor is left over
    // The vector is moved in, so closing the descriptor falls to the decoder even though it
    // refuses the message.
    EXPECT_FALSE(decodeValues(body, std::move(fds), interface, 1, OfReply::yes));
}

TEST_F(MessageCodecTest, ASurfaceThatFailsTheChecksArrivesAbsentAndItsDescriptorIsClosed)
{
    auto interface = testInterface();
    // Without MFD_ALLOW_SEALING in the flags, the memfd lacks the shrink and grow seals and can
    // never be given them.
    auto unsealed = system::memfdCreate("unsealed", 0);
    ASSERT_TRUE(unsealed);
    ASSERT_EQ(::ftruncate(unsealed->get(), 1 << 20), 0);
    std::vector<OwnedFd> fds;
    fds.push_back(std::move(*unsealed));
    auto body = bytes({ 0x06, 16, 0, 0, 0, 16, 0, 0, 0, 0x41, 0x52, 0x47, 0x42, 4, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0 });
    auto decoded = decodeValues(body, std::move(fds), interface, 1, OfReply::yes);
    // Unlike a leftover descriptor, a surface that fails its checks does not fail the list:
    // decoding succeeds and only that value is null.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<std::shared_ptr<Surface>>((*decoded)[0]), nullptr);
}

struct BadHeader : kestrow::testing::NamedCase {
    FrameHeader header;
};

class BadHeaderTest : public ::testing::TestWithParam<BadHeader> {};

TEST_P(BadHeaderTest, IsRefused)
{
    std::array<std::byte, sizeof(FrameHeader)> raw;
    std::memcpy(raw.data(), &GetParam().header, sizeof(FrameHeader));
    EXPECT_FALSE(parseHeader(raw));
}

// Fields a case does not name keep their defaults. The size and descriptor counts are one past
// their limits, so an off-by-one comparison in parseHeader would show.
INSTANTIATE_TEST_SUITE_P(Cases, BadHeaderTest,
    ::testing::Values(BadHeader { "oversized", FrameHeader { .bodySize = maxMessageSize + 1, .kind = FrameKind::request } },
        BadHeader { "tooManyDescriptors", FrameHeader { .kind = FrameKind::reply, .fdCount = maxFdsPerMessage + 1 } },
        BadHeader { "unknownKind", FrameHeader { .kind = static_cast<FrameKind>(9) } },
        BadHeader { "reservedSet", FrameHeader { .kind = FrameKind::request, .reserved = 1 } }),
    kestrow::testing::caseName);

TEST(InterfaceTest, AdmitsSurfacesOnlyAtDeclaredSurfacePositions)
{
    auto interface = testInterface();
    EXPECT_TRUE(interface.allowsSurface(1, 0, OfReply::yes));
    // This position has the surface type, but testInterface() never admitted it.
    EXPECT_FALSE(interface.allowsSurface(0, 1, OfReply::yes));
    EXPECT_FALSE(interface.setClasses({ ValueClass::surface }, "everything:reply:", 0, OfReply::yes)); // a string
    // An unknown selector, and below it a position past the single reply value, are both reported
    // by a false return.
    EXPECT_FALSE(interface.setClasses({ ValueClass::surface }, "nothing:", 0, OfReply::no));
    EXPECT_FALSE(interface.setClasses({ ValueClass::surface }, "surface:reply:", 1, OfReply::yes));
}
