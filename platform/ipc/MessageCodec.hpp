#pragma once

// The wire format of a connection, and the encoder and decoder that an Interface drives.
//
// A connection is a SOCK_STREAM Unix socket carrying frames: a fixed header (FrameHeader, native
// byte order: both ends are on one machine) followed by bodySize bytes. A frame's descriptors
// travel as SCM_RIGHTS with the frame's first byte, and fdCount says how many belong to it. The
// body is the frame's values in order, each a one-byte tag followed by its payload:
//   integer 0x01 + int64; boolean 0x02 + one byte 0 or 1; string 0x03 + uint32 length + UTF-8
//   bytes, or 0x04 when absent; data 0x05 + uint32 length + bytes; surface 0x06 + its geometry as
//   six uint32 (width, height, pixel format, bytes per element, plane count, bytes per row) with
//   the next descriptor of the frame, or 0x07 when absent; descriptor 0x08, or 0x09 when absent.
// The frame's descriptors are the present surfaces' in the order of the values, then the present
// descriptor values' in the order of the values: the n-th descriptor tag takes the n-th
// descriptor after the surfaces'. At most maxFdsPerMessage travel in all.
// A hello frame (each side's first) carries protocolVersion as a uint32. The service's hello may
// come with one descriptor: its own program file, for a client that cannot see the service's
// process (PeerIdentity.hpp); a client's hello comes with none.
//
// Decoding checks everything against the interface: the method exists, every tag is the declared
// type, lengths stay inside the body, nothing is left over, strings are UTF-8, a surface appears
// only where the interface admits one, and the frame's descriptors are used exactly: one for each
// present surface and descriptor value, none left over. Any failure is an Error (EBADMSG) and the
// caller ends the connection. A surface whose descriptor fails the Surface::adopt checks (not a
// sealed memfd, too small for its geometry) arrives as absent. A descriptor value is not judged
// here: it arrives as the file the peer sent, for its receiver to check. Descriptors passed in are
// always either adopted into values or closed.

#include "platform/ipc/Interface.hpp"
#include "platform/ipc/Limits.hpp"
#include "platform/memory/Recycled.hpp"
#include "platform/memory/RecycledVectors.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/OwnedFd.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace kestrow::ipc {

inline constexpr uint32_t protocolVersion = 1;
// A hello's body is its version and nothing else, so its size is known before it is read.
inline constexpr size_t helloBodySize = sizeof(uint32_t);

enum class FrameKind : uint8_t {
    hello = 1,
    request = 2,  // serial 0: one-way
    reply = 3,    // serial: the request's
    abandoned = 4, // the answering side dropped the reply of request `serial` without sending it
};

struct FrameHeader {
    uint32_t bodySize = 0;
    FrameKind kind = FrameKind::hello;
    uint8_t fdCount = 0;
    uint16_t reserved = 0;
    uint32_t methodIndex = 0;
    uint32_t reserved2 = 0;
    uint64_t serial = 0;
};
static_assert(sizeof(FrameHeader) == frameHeaderSize);

// A frame's header and body. A frame of a few kilobytes covers every message but a large source list.
using FrameBytes = memory::Recycled<std::vector<std::byte>, memory::RecycledVectors<std::vector<std::byte>, 256, 4096, 64 * 1024>>;

// A frame ready to send: header and body in one buffer, and the surfaces whose descriptors go with
// it, in order, then the files': the descriptor values of a request or reply, or a hello's program
// file. Holding them keeps their descriptors open until the frame is sent, however long it waits
// in a queue. Its bytes go back to be reused once the frame goes, sent or not.
struct EncodedFrame {
    FrameBytes bytes;
    std::vector<std::shared_ptr<Surface>> surfaces;
    std::vector<Descriptor> files;
};

// Reads and checks a header: known kind, no more than maxFdsPerMessage descriptors, a body no
// larger than maxMessageSize, reserved fields zero.
std::expected<FrameHeader, Error> parseHeader(std::span<const std::byte, sizeof(FrameHeader)> bytes);

// With a program file (the service's own, see PeerIdentity.hpp), or none.
EncodedFrame encodeHello(std::shared_ptr<const OwnedFd> programFile = nullptr);
std::expected<void, Error> decodeHello(std::span<const std::byte> body);

// Encodes a request's arguments (OfReply::no) or a reply's values (OfReply::yes) of one method.
// Fails (EINVAL) when the values do not match the declared types, a surface is not admitted at its
// position, a descriptor value holds no open descriptor, the values carry more than
// maxFdsPerMessage descriptors, or the body would exceed maxMessageSize.
std::expected<EncodedFrame, Error> encodeFrame(FrameKind kind, uint64_t serial, const Interface& interface,
    size_t methodIndex, OfReply ofReply, const Values& values);

// Whether the values can travel in one message at all, whatever the method: every string is UTF-8,
// every present descriptor value holds an open descriptor, they carry no more than
// maxFdsPerMessage descriptors, and the body stays within maxMessageSize. encodeFrame refuses
// values that fail this (besides checking them against the interface). A sender that must not let
// one message fail its whole connection (a proxy's encoding error goes to its error handler) asks
// first and refuses that message on its own; a replier sends a smaller answer instead of none.
bool fitsInMessage(const Values& values);

// A header-only frame (abandoned).
EncodedFrame encodeEmptyFrame(FrameKind kind, uint64_t serial);

std::expected<Values, Error> decodeValues(std::span<const std::byte> body, std::vector<OwnedFd> fds,
    const Interface& interface, size_t methodIndex, OfReply ofReply);

} // namespace kestrow::ipc
