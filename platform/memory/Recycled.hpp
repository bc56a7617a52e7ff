#pragma once

// A container that gives its room back to where it came from (a shelf: RecycledVectors.hpp) when
// it goes: as a message owns its buffers and hands them back once it is done, whoever drops one
// need not know where its room came from, nor name a shelf. It is the container itself, with
// nothing added but where its room goes, so code reads, writes and passes it as the container.
// Moving the container out of it (into a plain std::string, say) takes the room along; that room
// then goes back to the heap as usual.
//
//   using Bytes = memory::Recycled<std::vector<std::byte>, memory::RecycledVectors<std::vector<std::byte>, 64, 4096, 64 * 1024>>;
//   auto bytes = Bytes::withRoom(100); // room that an earlier Bytes on this thread gave back, if any
//   ...                                // and when bytes goes, its room goes back to the shelf
//
// Shelf is any type with static take(capacity) and give(Container&&): a RecycledVectors, or a
// type that first passes parts of the container to other shelves (a value list's strings, say).
// Shelves are per thread: a container dropped on another thread gives its room to that thread's.

#include <cstddef>
#include <utility>

namespace kestrow::memory {

template<typename Container, typename Shelf>
class Recycled : public Container {
public:
    using Container::Container;
    using Container::operator=;

    Recycled() = default;
    // Takes the container's room, to give it back when this goes.
    Recycled(Container&& adopted) noexcept : Container(std::move(adopted)) { }
    Recycled(const Recycled&) = default;
    Recycled(Recycled&&) noexcept = default;
    Recycled& operator=(const Recycled&) = default;
    Recycled& operator=(Recycled&& other) noexcept { return *this = static_cast<Container&&>(other); }
    // The room held until now goes back to the shelf, not to the heap.
    Recycled& operator=(Container&& other) noexcept
    {
        if (&other != this) {
            Shelf::give(std::move(container()));
            container() = std::move(other);
        }
        return *this;
    }
    ~Recycled() { Shelf::give(std::move(container())); }

    // An empty container with room for at least capacity elements, from the shelf when it has some.
    static Recycled withRoom(size_t capacity) { return Recycled(Shelf::take(capacity)); }

private:
    Container& container() { return *this; }
};

} // namespace kestrow::memory
