/*
 * Checks the message codec from both ends: typed values are encoded and decoded again, and
 * handmade bodies and headers are given to the decoder, which must refuse them. The cases share
 * the methods of testInterface and address them by index. A round trip goes from pack through
 * encodeFrame, loses its header in bodyOf and enters decodeValues together with the descriptors a
 * socket would have delivered. Tests that handle descriptors run on a fixture that checks for
 * leaks, so a refusal that keeps a descriptor open fails as well.
 */
#include "platform/ipc/Limits.hpp"
#include "platform/ipc/MessageCodec.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

using namespace kestrow;
using namespace kestrow::ipc;

namespace {

// The cases use these methods by position, 0 to 4, so a new one belongs at the end. The surface in
// the reply of everything:reply: is declared but not admitted through setClasses, and the refusal
// cases depend on that.
Interface testInterface()
{
    Interface interface({
        Method { "everything:reply:", { ValueType::integer, ValueType::boolean, ValueType::string, ValueType::data },
            std::vector { ValueType::string, ValueType::surface } },
        Method { "surface:reply:", { ValueType::integer }, std::vector { ValueType::surface } },
        Method { "oneWay:", { ValueType::string }, std::nullopt },
        Method { "descriptor:surface:descriptor:", { ValueType::descriptor, ValueType::surface, ValueType::descriptor }, std::nullopt },
        Method { "descriptors:", std::vector<ValueType>(maxFdsPerMessage + 1, ValueType::descriptor), std::nullopt },
    });
    interface.setClasses({ ValueClass::surface }, "surface:reply:", 0, OfReply::yes);
    interface.setClasses({ ValueClass::surface }, "descriptor:surface:descriptor:", 1, OfReply::no);
    return interface;
}

// The index of descriptor:surface:descriptor: in testInterface's list; it must follow any change
// of order there.
constexpr size_t descriptorsMethod = 3;
// One more descriptor than a frame carries, for the cases that go beyond the bound.
constexpr size_t manyDescriptorsMethod = 4;

// A file of its own (a memfd's inode is its own), shared as a descriptor value is.
Descriptor newFile(const char* name)
{
    auto fd = system::memfdCreate(name, MFD_CLOEXEC);
    // A failure becomes nullptr, which Carried::made reports, because an ASSERT cannot be used in
    // a function that returns a value.
    return fd ? std::make_shared<const OwnedFd>(std::move(*fd)) : nullptr;
}

// What the cases that carry descriptors put in descriptorsMethod's arguments.
struct Carried {
    Descriptor first = newFile("first");
    Descriptor second = newFile("second");
    std::shared_ptr<Surface> surface = Surface::create(4, 4).value_or(nullptr);
    // A typed null: for a bare nullptr, overload resolution would pick toValue's const char*
    // overload and not make a surface value.
    std::shared_ptr<Surface> noSurface;
    // To be asserted before the members are used, since their initialisers turn a failed creation
    // into null, and null would pass for an absent value.
    bool made() const { return first && second && surface; }
};

// Descriptors that nothing claims, as many as a case attaches to a body.
std::vector<OwnedFd> eventfds(size_t count)
{
    std::vector<OwnedFd> fds;
    for (size_t i = 0; i < count; ++i)
        fds.push_back(std::move(*system::eventfd(0, 0)));
    return fds;
}

// The many-descriptor method's arguments: `present` of them the descriptor, the rest absent.
Values descriptorsAndAbsent(const Descriptor& descriptor, size_t present)
{
    Values values;
    // Runs to maxFdsPerMessage inclusive, which gives the maxFdsPerMessage + 1 values the method
    // declares. The list thus matches the interface whatever `present` is, and only the number of
    // descriptors to carry varies.
    for (size_t i = 0; i <= maxFdsPerMessage; ++i)
        values.push_back(toValue(i < present ? descriptor : Descriptor()));
    return values;
}

std::vector<std::byte> bodyOf(const EncodedFrame& frame)
{
    // decodeValues takes the body alone, so the header that encodeFrame puts in front is cut off.
    return { frame.bytes.begin() + sizeof(FrameHeader), frame.bytes.end() };
}

// Takes ints so that a case can list plain literals; std::byte has no implicit conversion from
// them.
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
    // The second list holds the edges: the largest integer, an absent string and empty data. The
    // absent string must come back absent, not as an empty one, for the lists to compare equal.
    for (auto& arguments : { pack(int64_t(-5), true, std::string("naïve \"q\""), Data { std::byte { 0 }, std::byte { 255 } }),
             pack(int64_t(INT64_MAX), false, std::nullopt, Data {}) }) {
        auto frame = encodeFrame(FrameKind::request, 7, interface, 0, OfReply::no, arguments);
        ASSERT_TRUE(frame);
        FrameHeader header;
        // Copied out, not cast in place: the buffer holds bytes, and reading it through a
        // FrameHeader pointer would break the aliasing rules.
        std::memcpy(&header, frame->bytes.data(), sizeof header);
        EXPECT_EQ(header.bodySize, frame->bytes.size() - sizeof header);
        EXPECT_EQ(header.serial, 7u);
        auto decoded = decodeValues(bodyOf(*frame), {}, interface, 0, OfReply::no);
        ASSERT_TRUE(decoded) << decoded.error().message();
        // Compares by content, which works for these types. Surfaces and descriptors are shared
        // pointers and would compare by address, so their round trip is tested separately.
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
    // An absent surface is accepted even at a position where no surface is admitted; only a
    // present one needs admission.
    EXPECT_TRUE(encodeFrame(FrameKind::reply, 1, interface, 0, OfReply::yes, pack(std::string("x"), std::shared_ptr<Surface>())));
    // In turn: a boolean where an integer is declared, one value too many, and a method index past
    // the end.
    EXPECT_FALSE(encodeFrame(FrameKind::request, 1, interface, 1, OfReply::no, pack(true)));
    EXPECT_FALSE(encodeFrame(FrameKind::request, 1, interface, 1, OfReply::no, pack(1, 2)));
    EXPECT_FALSE(encodeFrame(FrameKind::request, 1, interface, 9, OfReply::no, pack(1)));
    // The byte 0xff never occurs in UTF-8. The string after it is valid, but at maxMessageSize
    // bytes it leaves no room for its own tag and length.
    EXPECT_FALSE(encodeFrame(FrameKind::request, 0, interface, 2, OfReply::no, pack(std::string("\xff"))));
    EXPECT_FALSE(encodeFrame(FrameKind::request, 0, interface, 2, OfReply::no, pack(std::string(maxMessageSize, 'x'))));
}

// The frame carries the surfaces' descriptors first and then the descriptor values', each in the
// order of the values; the decoder gives each descriptor value back its own file.
TEST_F(MessageCodecTest, EachDescriptorValueArrivesAsItsOwnFileWhereverTheSurfaceIs)
{
    auto interface = testInterface();
    const Carried carried;
    ASSERT_TRUE(carried.made());
    const auto& [first, second, surface, noSurface] = carried;
    // No list has all three values present, because three descriptors are more than a frame
    // carries. The lists vary which positions are absent, so a decoder that matched descriptors to
    // values by position alone would be caught.
    const Values cases[] = {
        pack(first, noSurface, Descriptor()),
        pack(Descriptor(), surface, first),
        pack(first, surface, Descriptor()),
        pack(first, noSurface, second),
        pack(Descriptor(), noSurface, Descriptor()),
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(c);
        const auto& sent = cases[c];
        auto frame = encodeFrame(FrameKind::request, 0, interface, descriptorsMethod, OfReply::no, sent);
        ASSERT_TRUE(frame);
        // What the socket passes: copies of the frame's descriptors, in the frame's order.
        std::vector<OwnedFd> fds;
        // Copies, because the decoder takes ownership of what it gets while the originals are
        // still needed for the comparison. For pack(first, surface, absent) the surface's copy
        // becomes fds[0] and the copy of first becomes fds[1], although first is value 0.
        for (const auto& held : frame->surfaces)
            fds.push_back(std::move(*system::dup(held->fd())));
        for (const auto& held : frame->files)
            fds.push_back(std::move(*system::dup(held->get())));
        FrameHeader header;
        std::memcpy(&header, frame->bytes.data(), sizeof header);
        EXPECT_EQ(header.fdCount, fds.size());
        auto decoded = decodeValues(bodyOf(*frame), std::move(fds), interface, descriptorsMethod, OfReply::no);
        ASSERT_TRUE(decoded) << decoded.error().message();
        // Positions 0 and 2 are the descriptor values; the surface between them is compared after
        // the loop.
        for (size_t i : { 0, 2 }) {
            const auto& in = std::get<Descriptor>(sent[i]);
            const auto& out = std::get<Descriptor>((*decoded)[i]);
            // Presence is settled before either pointer is followed: the ASSERT leaves the test on
            // a difference, so below it a non-null `in` means a non-null `out`.
            ASSERT_EQ(out != nullptr, in != nullptr) << i;
            if (in) {
                // The descriptor numbers differ after dup, so it is the files behind them that are
                // compared.
                EXPECT_TRUE(kestrow::testing::sameFile(out->get(), in->get())) << i;
            }
        }
        const auto& in = std::get<std::shared_ptr<Surface>>(sent[1]);
        const auto& out = std::get<std::shared_ptr<Surface>>((*decoded)[1]);
        ASSERT_EQ(out != nullptr, in != nullptr);
        if (in) {
            EXPECT_EQ(out->surfaceID(), in->surfaceID());
        }
    }
}

// A sender may ask fitsInMessage before it hands values to a connection, so the two must agree to
// the byte: a message it lets through that the encoder refuses would fail the whole connection.
TEST_F(MessageCodecTest, WhatFitsInAMessageIsExactlyWhatTheEncoderTakes)
{
    auto interface = testInterface();
    const Carried carried;
    ASSERT_TRUE(carried.made());
    const auto& [first, second, surface, noSurface] = carried;
    // oneWay: is a string (5 bytes besides its own); everything:reply: adds an integer (9), a
    // boolean (2) and data (5).
    constexpr size_t stringRoom = maxMessageSize - 5;
    // What string and data may take together: maxMessageSize less 21. A string of everythingRoom -
    // 10 bytes with 10 bytes of data fills the body exactly, and an eleventh byte goes over. The
    // frame header does not count towards this limit.
    constexpr size_t everythingRoom = maxMessageSize - 5 - 9 - 2 - 5;
    struct Case {
        const char* name;
        size_t methodIndex;
        Values values;
        bool fits;
    };
    // The boundary cases come in pairs, the last size that fits and the first that does not.
    // "ok\xc3" ends in a lead byte with no continuation, and "\xc0\xaf" spells '/' in two bytes,
    // which UTF-8 forbids.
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
        { "as many descriptors as a frame carries", manyDescriptorsMethod, descriptorsAndAbsent(first, maxFdsPerMessage), true },
        { "one descriptor more", manyDescriptorsMethod, descriptorsAndAbsent(first, maxFdsPerMessage + 1), false },
        // Sent, it would fail the whole frame: refused here, the message fails alone.
        { "a descriptor that holds none", descriptorsMethod, pack(std::make_shared<const OwnedFd>(), noSurface, Descriptor()),
            false },
    };
    for (const auto& c : cases) {
        // fitsInMessage sees only the values, not the interface. Each case must therefore match
        // its method's declared types, or the encoder alone would refuse it and the two answers
        // would differ for another reason.
        EXPECT_EQ(fitsInMessage(c.values), c.fits) << c.name;
        EXPECT_EQ(encodeFrame(FrameKind::request, 1, interface, c.methodIndex, OfReply::no, c.values).has_value(), c.fits)
            << c.name;
    }
}

struct MalformedBody : kestrow::testing::NamedCase {
    size_t methodIndex;
    OfReply ofReply;
    std::vector<std::byte> body;
    size_t fds = 0; // attached to the body; closed whatever becomes of it (the fixture checks)
};

// WithParamInterface and not TestWithParam, since the fixture already derives from ::testing::Test
// and a second such base would be ambiguous.
class MalformedBodyTest : public MessageCodecTest, public ::testing::WithParamInterface<MalformedBody> {};

TEST_P(MalformedBodyTest, IsRefused)
{
    auto interface = testInterface();
    EXPECT_FALSE(decodeValues(GetParam().body, eventfds(GetParam().fds), interface, GetParam().methodIndex, GetParam().ofReply));
}

// A value starts with a tag: 0x01 integer with 8 bytes, 0x02 boolean with one, 0x03 string with a
// 4-byte length, 0x06 surface, 0x07 absent surface, 0x08 descriptor, 0x09 absent descriptor. In
// trailingBytes the integer ends after 9 bytes and a tenth remains. In stringLongerThanBody the
// length says 9 and one byte follows. In secondDescriptorWithoutDescriptor the first 0x08 uses up
// the only descriptor. The empty body of replyOfOneWayMessage must not pass for an empty reply,
// because oneWay: has none.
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
        // A descriptor value where another type is declared is a mismatch like any other, even
        // with its descriptor attached and where a surface would be admitted.
        MalformedBody { "descriptorWhereAnIntegerIsDeclared", 1, OfReply::no, bytes({ 0x08 }), 1 },
        MalformedBody { "descriptorWhereASurfaceIsAdmitted", 1, OfReply::yes, bytes({ 0x08 }), 1 },
        MalformedBody { "integerWhereADescriptorIsDeclared", descriptorsMethod, OfReply::no,
            bytes({ 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x09 }), 1 },
        MalformedBody { "descriptorWithoutDescriptor", descriptorsMethod, OfReply::no, bytes({ 0x08, 0x07, 0x09 }) },
        MalformedBody { "secondDescriptorWithoutDescriptor", descriptorsMethod, OfReply::no, bytes({ 0x08, 0x07, 0x08 }), 1 },
        MalformedBody { "absentDescriptorsWithADescriptorLeftOver", descriptorsMethod, OfReply::no, bytes({ 0x09, 0x07, 0x09 }), 1 },
        MalformedBody { "moreDescriptorsThanAFrameCarries", descriptorsMethod, OfReply::no,
            bytes({ 0x08, 0x06, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 0x08 }),
            maxFdsPerMessage + 1 },
        MalformedBody { "replyOfOneWayMessage", 2, OfReply::yes, {} }),
    kestrow::testing::caseName);

// A descriptor that no value accounts for makes the whole message fail, even though the body
// itself is well formed.
TEST_F(MessageCodecTest, DescriptorsNoSurfaceClaimsAreClosedAndRefused)
{
    auto interface = testInterface();
    auto fd = system::eventfd(0, 0);
    ASSERT_TRUE(fd);
    std::vector<OwnedFd> fds;
    fds.push_back(std::move(*fd));
    auto body = bytes({ 0x07 }); // an absent surface: the descriptor is left over
    EXPECT_FALSE(decodeValues(body, std::move(fds), interface, 1, OfReply::yes));
}

TEST_F(MessageCodecTest, ASurfaceThatFailsTheChecksArrivesAbsentAndItsDescriptorIsClosed)
{
    auto interface = testInterface();
    // Made without MFD_ALLOW_SEALING, so it can never be given the seals that keep a file from
    // shrinking.
    auto unsealed = system::memfdCreate("unsealed", 0);
    ASSERT_TRUE(unsealed);
    // A new memfd is empty; this gives it a size, so that it is not refused for having no
    // contents.
    ASSERT_EQ(::ftruncate(unsealed->get(), 1 << 20), 0);
    std::vector<OwnedFd> fds;
    fds.push_back(std::move(*unsealed));
    auto body = bytes({ 0x06, 16, 0, 0, 0, 16, 0, 0, 0, 0x41, 0x52, 0x47, 0x42, 4, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0 });
    auto decoded = decodeValues(body, std::move(fds), interface, 1, OfReply::yes);
    // Only the surface is lost, not the message: the body is well formed and its descriptor is
    // accounted for, so decoding succeeds.
    ASSERT_TRUE(decoded);
    // std::get throws on another alternative, so this also checks that the absent value is still a
    // surface.
    EXPECT_EQ(std::get<std::shared_ptr<Surface>>((*decoded)[0]), nullptr);
}

struct BadHeader : kestrow::testing::NamedCase {
    FrameHeader header;
};

// No descriptors are involved in parsing a header, so this needs no leak-checking fixture.
class BadHeaderTest : public ::testing::TestWithParam<BadHeader> {};

TEST_P(BadHeaderTest, IsRefused)
{
    std::array<std::byte, sizeof(FrameHeader)> raw;
    std::memcpy(raw.data(), &GetParam().header, sizeof(FrameHeader));
    EXPECT_FALSE(parseHeader(raw));
}

// Fields that an initialiser leaves out keep FrameHeader's defaults, so a case names just what it
// needs. The two limits are tested at one above the maximum, the first value to be refused.
INSTANTIATE_TEST_SUITE_P(Cases, BadHeaderTest,
    ::testing::Values(BadHeader { "oversized", FrameHeader { .bodySize = maxMessageSize + 1, .kind = FrameKind::request } },
        BadHeader { "tooManyDescriptors", FrameHeader { .kind = FrameKind::reply, .fdCount = maxFdsPerMessage + 1 } },
        BadHeader { "unknownKind", FrameHeader { .kind = static_cast<FrameKind>(9) } },
        BadHeader { "reservedSet", FrameHeader { .kind = FrameKind::request, .reserved = 1 } }),
    kestrow::testing::caseName);

TEST(InterfaceTest, AdmitsSurfacesOnlyAtDeclaredSurfacePositions)
{
    auto interface = testInterface();
    // The arguments are the method's index and the value's position. The next line asks about a
    // position that is declared as a surface but was not admitted.
    EXPECT_TRUE(interface.allowsSurface(1, 0, OfReply::yes));
    EXPECT_FALSE(interface.allowsSurface(0, 1, OfReply::yes));
    // setClasses reports failure by returning false: here for a position of another type, then for
    // an unknown method name, then for a position past the reply's single value.
    EXPECT_FALSE(interface.setClasses({ ValueClass::surface }, "everything:reply:", 0, OfReply::yes)); // a string
    EXPECT_FALSE(interface.setClasses({ ValueClass::surface }, "nothing:", 0, OfReply::no));
    EXPECT_FALSE(interface.setClasses({ ValueClass::surface }, "surface:reply:", 1, OfReply::yes));
}
