/*
 * Turns typed values into frames for a socket and turns received bytes back into values, refusing
 * whatever breaks the wire format. Encoding first measures and checks the values, then writes a
 * provisional header, appends the body, and fills in the header's counts last, because they depend
 * on what was appended. Decoding runs in two stages: the fixed header is checked on its own, and
 * the body is then read in step with the types an interface declares for the method. The writing
 * and reading sides mirror each other tag by tag, so a change to one needs the same change in the
 * other and in the size calculation. No state is kept between calls.
 */
#include "platform/ipc/MessageCodec.hpp"

#include "platform/ipc/Limits.hpp"

#include <array>
#include <cerrno>
#include <cstring>

namespace kestrow::ipc {

namespace {

// These numbers are what the peer reads, so changing one breaks every peer that still uses the old
// number. Optional kinds have a second tag for absence, which keeps an absent string distinct from
// an empty one: the first takes one byte, the second five.
enum Tag : uint8_t {
    tagInteger = 0x01,
    tagBoolean = 0x02,
    tagString = 0x03,
    tagAbsentString = 0x04,
    tagData = 0x05,
    tagSurface = 0x06,
    tagAbsentSurface = 0x07,
    tagDescriptor = 0x08,
    tagAbsentDescriptor = 0x09,
};

// EBADMSG marks bytes that came from the peer, while unencodable uses EINVAL for values handed in
// on this side, so a caller can tell the two apart.
Error malformed(const char* what)
{
    return Error::withCode(std::string("decode: ") + what, EBADMSG);
}

Error unencodable(const char* what)
{
    return Error::withCode(std::string("encode: ") + what, EINVAL);
}

// Decodes each sequence to its code point instead of only matching bit patterns, since overlong
// forms and surrogates have a plausible pattern and show up only in the decoded number. Empty
// input is valid.
bool isValidUtf8(std::span<const std::byte> bytes)
{
    size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<uint8_t>(bytes[i]);
        size_t length;
        uint32_t codePoint;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            length = 2;
            codePoint = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3;
            codePoint = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4;
            codePoint = c & 0x07;
        } else {
            // Reached by a continuation byte (0x80 to 0xbf) where a sequence should start, and by
            // 0xf8 and above, which start no sequence.
            return false;
        }
        // The loop condition keeps i below the size, so the subtraction cannot wrap, and passing
        // this test keeps bytes[i + k] inside the span.
        if (bytes.size() - i < length)
            return false;
        for (size_t k = 1; k < length; ++k) {
            auto next = static_cast<uint8_t>(bytes[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            // Each continuation byte adds six bits. For e2 82 ac the lead gives 0x2, then 0x82
            // makes it 0x82 and 0xac makes it 0x20ac.
            codePoint = (codePoint << 6) | (next & 0x3f);
        }
        // Indexed by sequence length, so the first two entries are never used. A code point below
        // the entry was written longer than necessary: c0 80 decodes to 0, which is under 0x80,
        // and is refused.
        static constexpr uint32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (codePoint < smallest[length] || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

// Appends to a vector it only refers to, so the vector must outlive it. It checks no limits;
// encodeFrame does that before the first write.
class Writer {
public:
    explicit Writer(std::vector<std::byte>& out) : m_out(out) {}
    void byte(uint8_t value) { m_out.push_back(static_cast<std::byte>(value)); }
    // The argument's type alone decides how many bytes go out, so a caller must pass exactly the
    // width the reader expects. The copy goes through memcpy because a value after a one-byte tag
    // is usually not aligned.
    template<typename T>
    void scalar(T value)
    {
        auto offset = m_out.size();
        m_out.resize(offset + sizeof value);
        std::memcpy(m_out.data() + offset, &value, sizeof value);
    }
    void bytes(std::span<const std::byte> value)
    {
        // The cast is exact only while sizes fit in 32 bits; encodeFrame has already held the
        // whole body to maxMessageSize by the time this runs.
        scalar(static_cast<uint32_t>(value.size()));
        m_out.insert(m_out.end(), value.begin(), value.end());
    }

private:
    std::vector<std::byte>& m_out;
};

// Consumes a borrowed view from the front, and the spans it hands out point into that same memory.
// Each read that would pass the end gives nullopt. A failed bytes() may already have consumed its
// length field, so a caller must give up after a failure and not try another read.
class Reader {
public:
    explicit Reader(std::span<const std::byte> in) : m_in(in) {}
    bool atEnd() const { return m_in.empty(); }
    std::optional<uint8_t> byte()
    {
        if (m_in.empty())
            return std::nullopt;
        auto value = static_cast<uint8_t>(m_in[0]);
        m_in = m_in.subspan(1);
        return value;
    }
    template<typename T>
    std::optional<T> scalar()
    {
        if (m_in.size() < sizeof(T))
            return std::nullopt;
        T value;
        std::memcpy(&value, m_in.data(), sizeof value);
        m_in = m_in.subspan(sizeof value);
        return value;
    }
    std::optional<std::span<const std::byte>> bytes()
    {
        auto length = scalar<uint32_t>();
        // By now m_in starts after the length field, so the length is compared with what can
        // really follow it. A length of 0 is fine and gives an empty span.
        if (!length || *length > m_in.size())
            return std::nullopt;
        auto value = m_in.first(*length);
        m_in = m_in.subspan(*length);
        return value;
    }

private:
    std::span<const std::byte> m_in;
};

// The bytes a value takes in a body: its tag and its payload (see the wire format).
size_t encodedSize(const Value& value)
{
    // Must agree with what encodeFrame writes for each type, because the size limit and the
    // reserved room both rest on it. The string "abc" takes 1 + 4 + 3 = 8 bytes, a present surface
    // 1 + 24 = 25.
    return std::visit(
        []<typename T>(const T& value) -> size_t {
            if constexpr (std::is_same_v<T, int64_t>)
                return 1 + sizeof(int64_t);
            else if constexpr (std::is_same_v<T, bool>)
                return 2;
            else if constexpr (std::is_same_v<T, std::optional<std::string>>)
                return value ? 1 + sizeof(uint32_t) + value->size() : 1;
            else if constexpr (std::is_same_v<T, Data>)
                return 1 + sizeof(uint32_t) + value.size();
            else if constexpr (std::is_same_v<T, std::shared_ptr<Surface>>)
                return value ? 1 + 6 * sizeof(uint32_t) : 1;
            else
                return 1; // a descriptor is its tag; the file goes beside the bytes
        },
        value);
}

// With room for a body of bodySize, so that writing it takes no further allocation.
EncodedFrame frameWithHeader(FrameKind kind, uint64_t serial, uint32_t methodIndex, size_t bodySize = 0)
{
    // The header written here still has a zero bodySize and fdCount; the frame is not fit to send
    // until finishHeader has run.
    EncodedFrame frame;
    frame.bytes = FrameBytes::withRoom(sizeof(FrameHeader) + bodySize);
    frame.bytes.resize(sizeof(FrameHeader));
    FrameHeader header;
    header.kind = kind;
    header.serial = serial;
    header.methodIndex = methodIndex;
    std::memcpy(frame.bytes.data(), &header, sizeof header);
    return frame;
}

// Must come after the last body byte, surface and file have been added, since it counts them. The
// header is copied out, changed and copied back, which keeps the kind, serial and method index set
// earlier.
void finishHeader(EncodedFrame& frame)
{
    FrameHeader header;
    std::memcpy(&header, frame.bytes.data(), sizeof header);
    header.bodySize = static_cast<uint32_t>(frame.bytes.size() - sizeof header);
    header.fdCount = static_cast<uint8_t>(frame.surfaces.size() + frame.files.size());
    std::memcpy(frame.bytes.data(), &header, sizeof header);
}

} // namespace

std::expected<FrameHeader, Error> parseHeader(std::span<const std::byte, sizeof(FrameHeader)> bytes)
{
    FrameHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    auto kind = static_cast<uint8_t>(header.kind);
    // The range test relies on the enumerators of FrameKind being consecutive from hello to
    // abandoned. A kind added after abandoned is refused until this bound moves with it.
    if (kind < static_cast<uint8_t>(FrameKind::hello) || kind > static_cast<uint8_t>(FrameKind::abandoned))
        return std::unexpected(malformed("unknown frame kind"));
    if (header.fdCount > maxFdsPerMessage)
        return std::unexpected(malformed("too many descriptors"));
    if (header.bodySize > maxMessageSize)
        return std::unexpected(malformed("message too large"));
    if (header.reserved != 0 || header.reserved2 != 0)
        return std::unexpected(malformed("reserved field set"));
    return header;
}

EncodedFrame encodeHello(std::shared_ptr<const OwnedFd> programFile)
{
    auto frame = frameWithHeader(FrameKind::hello, 0, 0);
    // A null or closed program file is left out rather than treated as an error, and the hello
    // then goes with an fdCount of 0.
    if (programFile && programFile->valid())
        frame.files.push_back(std::move(programFile));
    Writer(frame.bytes).scalar(protocolVersion);
    finishHeader(frame);
    return frame;
}

std::expected<void, Error> decodeHello(std::span<const std::byte> body)
{
    Reader reader(body);
    auto version = reader.scalar<uint32_t>();
    // The body must be exactly the four bytes of the version. A wrong size is EBADMSG, whereas a
    // well-formed hello with another version gets EPROTONOSUPPORT below.
    if (!version || !reader.atEnd())
        return std::unexpected(malformed("bad hello"));
    if (*version != protocolVersion)
        return std::unexpected(Error::withCode("hello: protocol version", EPROTONOSUPPORT));
    return {};
}

namespace {

// The body's size, or none when the values cannot travel (see fitsInMessage).
std::optional<size_t> bodySizeIfFits(const Values& values)
{
    size_t size = 0;
    size_t fds = 0;
    for (const auto& value : values) {
        size += encodedSize(value);
        // Tested after each value and before the text is scanned, so an oversized string is
        // refused without reading it.
        if (size > maxMessageSize)
            return std::nullopt;
        // An absent string has no text to check and passes.
        if (auto* string = std::get_if<std::optional<std::string>>(&value); string && *string
            && !isValidUtf8(std::as_bytes(std::span(**string))))
            return std::nullopt;
        if (auto* surface = std::get_if<std::shared_ptr<Surface>>(&value); surface && *surface)
            ++fds;
        if (auto* descriptor = std::get_if<Descriptor>(&value); descriptor && *descriptor) {
            // Sent, a closed one would fail the whole frame, and its connection with it.
            if (!(*descriptor)->valid())
                return std::nullopt;
            ++fds;
        }
        // The receiving side ends a connection whose frame brings more.
        if (fds > maxFdsPerMessage)
            return std::nullopt;
    }
    return size;
}

} // namespace

// Runs the same check as encodeFrame, so strings are scanned here and once more when encoded. True
// does not promise that encoding succeeds: the method, the types and the places where surfaces are
// admitted are judged only there.
bool fitsInMessage(const Values& values)
{
    return bodySizeIfFits(values).has_value();
}

EncodedFrame encodeEmptyFrame(FrameKind kind, uint64_t serial)
{
    auto frame = frameWithHeader(kind, serial, 0);
    finishHeader(frame);
    return frame;
}

std::expected<EncodedFrame, Error> encodeFrame(FrameKind kind, uint64_t serial, const Interface& interface,
    size_t methodIndex, OfReply ofReply, const Values& values)
{
    auto* types = interface.types(methodIndex, ofReply);
    if (!types)
        return std::unexpected(unencodable("no such method or reply"));
    // The loop below indexes the declared types by the position of the value, so the counts must
    // match first.
    if (values.size() != types->size())
        return std::unexpected(unencodable("wrong number of values"));
    // Checked before anything is written, so that an oversized value is never copied.
    auto bodySize = bodySizeIfFits(values);
    if (!bodySize)
        return std::unexpected(unencodable("string that is not UTF-8, closed descriptor, too many descriptors, or message too large"));
    auto frame = frameWithHeader(kind, serial, static_cast<uint32_t>(methodIndex), *bodySize);
    Writer writer(frame.bytes);
    for (size_t i = 0; i < values.size(); ++i) {
        // Errors from here on leave a partly written frame, which is dropped with the return; the
        // caller receives either a finished frame or an error.
        if (typeOf(values[i]) != (*types)[i])
            return std::unexpected(unencodable("value of the wrong type"));
        std::visit(
            [&]<typename T>(const T& value) {
                if constexpr (std::is_same_v<T, int64_t>) {
                    writer.byte(tagInteger);
                    writer.scalar(value);
                } else if constexpr (std::is_same_v<T, bool>) {
                    writer.byte(tagBoolean);
                    writer.byte(value ? 1 : 0);
                } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                    if (!value) {
                        writer.byte(tagAbsentString);
                    } else {
                        writer.byte(tagString);
                        writer.bytes(std::as_bytes(std::span(*value)));
                    }
                } else if constexpr (std::is_same_v<T, Data>) {
                    writer.byte(tagData);
                    writer.bytes(value);
                } else if constexpr (std::is_same_v<T, Descriptor>) {
                    // Only the tag enters the body. Files are listed apart from surfaces, so for
                    // descriptor A, surface B, descriptor C the frame lists B among the surfaces
                    // and A, C among the files, which gives the order B, A, C.
                    writer.byte(value ? tagDescriptor : tagAbsentDescriptor);
                    if (value)
                        frame.files.push_back(value);
                } else {
                    if (!value) {
                        writer.byte(tagAbsentSurface);
                    } else {
                        writer.byte(tagSurface);
                        const auto& geometry = value->geometry();
                        // decodeValues reads these six fields back by position, so both lists must
                        // keep the same order.
                        for (uint32_t field : { geometry.width, geometry.height, geometry.pixelFormat,
                                 geometry.bytesPerElement, geometry.planeCount, geometry.bytesPerRow })
                            writer.scalar(field);
                        frame.surfaces.push_back(value);
                    }
                }
            },
            values[i]);
        // std::get<4> depends on the surface being the fifth alternative of Value and throws if
        // the alternatives are reordered. An absent surface is allowed at any position declared as
        // a surface, admitted or not.
        if (std::holds_alternative<std::shared_ptr<Surface>>(values[i]) && std::get<4>(values[i])
            && !interface.allowsSurface(methodIndex, i, ofReply))
            return std::unexpected(unencodable("surface where the interface admits none"));
    }
    // Measures the bytes really written, so a disagreement between encodedSize and the visitor
    // above cannot let an oversized body through.
    if (frame.bytes.size() - sizeof(FrameHeader) > maxMessageSize)
        return std::unexpected(unencodable("message too large"));
    finishHeader(frame);
    return frame;
}

// Owns fds from the start, so on each early return the descriptors not yet moved out close with
// the vector. The declared types drive the loop and the body only has to agree with them, so the
// peer cannot choose the number or kinds of values.
std::expected<Values, Error> decodeValues(std::span<const std::byte> body, std::vector<OwnedFd> fds,
    const Interface& interface, size_t methodIndex, OfReply ofReply)
{
    auto* types = interface.types(methodIndex, ofReply);
    if (!types)
        return std::unexpected(malformed("no such method or reply"));
    // Also what keeps descriptorPositions in bounds: an entry is added only while the claims are
    // below fds.size(), which is at most the array's length.
    if (fds.size() > maxFdsPerMessage)
        return std::unexpected(malformed("too many descriptors"));
    Reader reader(body);
    auto values = Values::withRoom(types->size());
    // Surfaces take the frame's descriptors from the front as they come; descriptor values take
    // those after the last surface's, which is known only at the end (see the wire format). Each
    // surface or descriptor tag claims one more, so a tag beyond the descriptors that came fails
    // at once.
    size_t nextFd = 0;
    std::array<size_t, maxFdsPerMessage> descriptorPositions {};
    size_t descriptorCount = 0;
    for (size_t i = 0; i < types->size(); ++i) {
        auto tag = reader.byte();
        if (!tag)
            return std::unexpected(malformed("truncated"));
        switch ((*types)[i]) {
        case ValueType::integer: {
            // With the wrong tag nothing further is read, so a wrong tag and a short payload end
            // in the same error.
            auto value = *tag == tagInteger ? reader.scalar<int64_t>() : std::nullopt;
            if (!value)
                return std::unexpected(malformed("bad integer"));
            values.push_back(toValue(*value));
            break;
        }
        case ValueType::boolean: {
            auto value = *tag == tagBoolean ? reader.byte() : std::nullopt;
            // Refusing bytes above 1 leaves each boolean a single encoding.
            if (!value || *value > 1)
                return std::unexpected(malformed("bad boolean"));
            values.push_back(toValue(*value == 1));
            break;
        }
        case ValueType::string: {
            if (*tag == tagAbsentString) {
                values.push_back(toValue(std::nullopt));
                break;
            }
            auto bytes = *tag == tagString ? reader.bytes() : std::nullopt;
            // The view still points into body here; the text is checked in place and copied only
            // once it has passed.
            if (!bytes || !isValidUtf8(*bytes))
                return std::unexpected(malformed("bad string"));
            values.push_back(toValue(memory::recycledCopy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))));
            break;
        }
        case ValueType::data: {
            auto bytes = *tag == tagData ? reader.bytes() : std::nullopt;
            if (!bytes)
                return std::unexpected(malformed("bad data"));
            values.push_back(toValue(Data(bytes->begin(), bytes->end())));
            break;
        }
        case ValueType::surface: {
            if (*tag == tagAbsentSurface) {
                values.push_back(toValue(std::shared_ptr<Surface>()));
                break;
            }
            if (*tag != tagSurface)
                return std::unexpected(malformed("bad surface"));
            if (!interface.allowsSurface(methodIndex, i, ofReply))
                return std::unexpected(malformed("surface where the interface admits none"));
            SurfaceGeometry geometry;
            for (uint32_t* field : { &geometry.width, &geometry.height, &geometry.pixelFormat,
                     &geometry.bytesPerElement, &geometry.planeCount, &geometry.bytesPerRow }) {
                auto value = reader.scalar<uint32_t>();
                if (!value)
                    return std::unexpected(malformed("truncated surface"));
                *field = *value;
            }
            // Claims of both kinds count against the total, even though descriptor values take
            // theirs later. With two descriptors, a descriptor tag followed by a surface tag tests
            // 0 + 0 and then 0 + 1 and passes; a third claim tests 1 + 1 and fails.
            if (nextFd + descriptorCount >= fds.size())
                return std::unexpected(malformed("surface without descriptor"));
            // nextFd advances even when adopt refuses the descriptor, so a refused one still
            // counts as claimed in the final tally and later surfaces keep their own.
            auto surface = Surface::adopt(std::move(fds[nextFd++]), geometry);
            // A descriptor that fails the surface checks makes the surface absent, as if none came.
            values.push_back(toValue(surface ? std::move(*surface) : std::shared_ptr<Surface>()));
            break;
        }
        case ValueType::descriptor: {
            if (*tag != tagDescriptor && *tag != tagAbsentDescriptor)
                return std::unexpected(malformed("bad descriptor"));
            if (*tag == tagDescriptor) {
                if (nextFd + descriptorCount >= fds.size())
                    return std::unexpected(malformed("descriptor value without descriptor"));
                descriptorPositions[descriptorCount++] = i;
            }
            // The placeholder keeps the index in values equal to the position i, which the loop at
            // the end relies on.
            values.push_back(toValue(Descriptor())); // filled in below when present
            break;
        }
        }
    }
    if (!reader.atEnd())
        return std::unexpected(malformed("trailing bytes"));
    // Too many claims have already failed inside the loop, so what this catches is descriptors
    // that no tag asked for.
    if (nextFd + descriptorCount != fds.size())
        return std::unexpected(malformed("unclaimed descriptors"));
    // nextFd now equals the number of present surfaces, so the rest belong to descriptor values.
    // For descriptor A, surface B, descriptor C the frame brought B, A, C: nextFd is 1 and the
    // positions are 0 and 2, so values[0] takes fds[1] and values[2] takes fds[2].
    for (size_t k = 0; k < descriptorCount; ++k)
        values[descriptorPositions[k]] = toValue(std::make_shared<const OwnedFd>(std::move(fds[nextFd + k])));
    return values;
}

} // namespace kestrow::ipc
