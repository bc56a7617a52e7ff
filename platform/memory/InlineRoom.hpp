#pragma once

// A memory resource (std::pmr) with room for Bytes inside itself and the heap past that, for a
// container that usually holds a few small things and belongs to an object made again and again
// (a command buffer's completed handlers): a std::pmr container over it costs no heap allocation
// until it outgrows the room. It is a monotonic_buffer_resource: memory given back is not reused,
// and what it took from the heap goes back when it goes, so it suits containers that fill once and
// are dropped whole, not ones that grow and shrink for ever. Not thread-safe. Neither copied nor
// moved, since what it handed out points into it.

#include <cstddef>
#include <memory_resource>

namespace kestrow::memory {

namespace detail {

// The first base, so that the room exists before the resource is given it.
template<size_t Bytes>
struct InlineRoomBytes {
    alignas(std::max_align_t) std::byte room[Bytes];
};

} // namespace detail

template<size_t Bytes>
class InlineRoom : private detail::InlineRoomBytes<Bytes>, public std::pmr::monotonic_buffer_resource {
public:
    static constexpr size_t size = Bytes;

    InlineRoom() : std::pmr::monotonic_buffer_resource(this->room, Bytes) { }
    InlineRoom(const InlineRoom&) = delete;
    InlineRoom& operator=(const InlineRoom&) = delete;
};

} // namespace kestrow::memory
