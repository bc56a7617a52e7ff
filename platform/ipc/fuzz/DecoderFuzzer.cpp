// libFuzzer target for the message decoder: whatever bytes and descriptors a peer sends must be
// refused or decoded, never crash, hang or leak a descriptor.
//
// Input: the first byte picks a method (one past the end too); the second byte's low bit says
// whether the bytes are its arguments or its reply and bits 1 and 2 how many descriptors travel
// with them (up to one more than a frame may carry). One byte per descriptor then says what it is:
// its low three bits the kind (memfds sealed and not, read-only, write-sealed, a directory, a
// socket, a pipe), the upper five bits its size, from sizes around the pages and surfaces that a
// geometry asks for. The rest is the body (whose first bytes are also tried as a frame header).

#include "platform/ipc/MessageCodec.hpp"
#include "platform/system/System.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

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
            { "twoSurfaces:", V { ValueType::surface, ValueType::surface }, V {} },
            { "oneWay:", V { ValueType::string }, std::nullopt },
            { "none:", V {}, V {} },
            // Descriptors on either side of a surface: theirs follow the surface's in the frame.
            { "descriptors:", V { ValueType::descriptor, ValueType::surface, ValueType::descriptor }, V { ValueType::descriptor } },
        });
        made.setClasses({ ValueClass::surface }, "all:reply:", 1, OfReply::yes);
        made.setClasses({ ValueClass::surface }, "surface:", 0, OfReply::yes);
        made.setClasses({ ValueClass::surface }, "twoSurfaces:", 0, OfReply::no);
        made.setClasses({ ValueClass::surface }, "twoSurfaces:", 1, OfReply::no);
        made.setClasses({ ValueClass::surface }, "descriptors:", 1, OfReply::no);
        return made;
    }();
    return interface;
}

// Sizes that sit on and around what small geometries need (bytesPerRow * height, whole pages) and a
// few far beyond: memfds are sparse, so a large one costs nothing.
constexpr std::array<off_t, 32> memfdSizes {
    0, 1, 3, 63, 64, 255, 256, 1023, 1024, 4095, 4096, 4097, 8191, 8192, 16383, 16384,
    16385, 65535, 65536, 65537, 262144, 1 << 20, (1 << 20) + 1, 8294400, 8294401, 1 << 24,
    (off_t(1) << 28) - 1, off_t(1) << 28, off_t(1) << 31, (off_t(1) << 32) - 1, off_t(1) << 32, (off_t(1) << 32) + 4096,
};

enum class FdKind : uint8_t { sealedMemfd, unsealedMemfd, shrinkOnlySealedMemfd, readOnlySealedMemfd,
    writeSealedMemfd, directory, socket, pipe };

constexpr unsigned surfaceSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

OwnedFd makeMemfd(off_t size, unsigned seals)
{
    auto fd = system::memfdCreate("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (!fd || ::ftruncate(fd->get(), size) != 0)
        __builtin_trap();
    if (seals != 0 && ::fcntl(fd->get(), F_ADD_SEALS, seals) != 0)
        __builtin_trap();
    return std::move(*fd);
}

OwnedFd makeFd(uint8_t recipe)
{
    off_t size = memfdSizes[recipe >> 3];
    switch (static_cast<FdKind>(recipe & 7)) {
    case FdKind::sealedMemfd:
        return makeMemfd(size, surfaceSeals);
    case FdKind::unsealedMemfd:
        return makeMemfd(size, 0);
    case FdKind::shrinkOnlySealedMemfd:
        return makeMemfd(size, F_SEAL_SHRINK);
    case FdKind::readOnlySealedMemfd: {
        auto writable = makeMemfd(size, surfaceSeals);
        auto readOnly = system::open("/proc/self/fd/" + std::to_string(writable.get()), O_RDONLY);
        if (!readOnly)
            __builtin_trap();
        return std::move(*readOnly);
    }
    case FdKind::writeSealedMemfd:
        return makeMemfd(size, surfaceSeals | F_SEAL_WRITE);
    case FdKind::directory:
        if (auto fd = system::open("/", O_RDONLY | O_DIRECTORY))
            return std::move(*fd);
        break;
    case FdKind::socket:
        if (auto pair = system::socketpair(AF_UNIX, SOCK_STREAM, 0))
            return std::move(pair->first);
        break;
    case FdKind::pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            ::close(ends[1]);
            return OwnedFd(ends[0]);
        }
        break;
    }
    }
    __builtin_trap();
}

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// The lowest free descriptor number: it stays the same across one input when nothing leaked.
int lowestFreeFd()
{
    int fd = ::dup(0);
    if (fd < 0)
        __builtin_trap();
    ::close(fd);
    return fd;
}

void decode(std::span<const std::byte> bytes, std::vector<OwnedFd> fds, size_t methodIndex, OfReply ofReply)
{
    size_t fdCount = fds.size();
    if (bytes.size() >= sizeof(FrameHeader)) {
        auto header = parseHeader(bytes.first<sizeof(FrameHeader)>());
        if (header && header->kind == FrameKind::hello)
            (void)decodeHello(bytes.subspan(sizeof(FrameHeader)));
    }
    auto values = decodeValues(bytes, std::move(fds), fuzzInterface(), methodIndex, ofReply);
    if (!values)
        return;
    // Whatever decodes must encode again to the same bytes: the two sides agree. A decoded frame
    // used every descriptor; one that failed the surface checks arrives as an absent surface, which
    // encodes differently, so the bytes are compared only when every descriptor became a surface
    // or a descriptor value (which takes any file, and always encodes as it came).
    auto again = encodeFrame(FrameKind::reply, 1, fuzzInterface(), methodIndex, ofReply, *values);
    if (!again)
        __builtin_trap();
    size_t adopted = 0;
    size_t descriptors = 0;
    for (auto& value : *values) {
        if (auto* surface = std::get_if<std::shared_ptr<Surface>>(&value); surface && *surface)
            ++adopted;
        if (auto* descriptor = std::get_if<Descriptor>(&value); descriptor && *descriptor)
            ++descriptors;
    }
    if (again->surfaces.size() != adopted || again->files.size() != descriptors)
        __builtin_trap();
    if (adopted + descriptors == fdCount && (again->bytes.size() != bytes.size() + sizeof(FrameHeader)
        || std::memcmp(again->bytes.data() + sizeof(FrameHeader), bytes.data(), bytes.size()) != 0))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    size_t methodIndex = data[0] % (fuzzInterface().methods().size() + 1);
    auto ofReply = (data[1] & 1) ? OfReply::yes : OfReply::no;
    size_t fdCount = (data[1] >> 1) & 3; // up to maxFdsPerMessage + 1
    if (size < 2 + fdCount)
        return 0;

    int freeBefore = lowestFreeFd();
    std::vector<OwnedFd> fds;
    std::vector<int> numbers;
    for (size_t i = 0; i < fdCount; ++i) {
        fds.push_back(makeFd(data[2 + i]));
        numbers.push_back(fds.back().get());
    }
    auto bytes = std::span(reinterpret_cast<const std::byte*>(data + 2 + fdCount), size - 2 - fdCount);
    decode(bytes, std::move(fds), methodIndex, ofReply);

    // Every descriptor handed to the decoder is closed once its values are gone, adopted or not.
    for (int fd : numbers)
        if (isOpen(fd))
            __builtin_trap();
    if (lowestFreeFd() != freeBefore)
        __builtin_trap();
    return 0;
}
