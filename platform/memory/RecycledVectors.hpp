#pragma once

// Containers' room, kept per thread once a container is done with it and handed out again for the
// next one: a thread that makes and drops containers of one kind again and again (a message's
// bytes, its value list, its strings) then takes no memory from the heap for them in steady
// state. Enough are kept for a burst on a busy loop (a service reads a frame's publish from each
// of a few hundred outputs, and answers them all, before any buffer comes back), but none larger
// than LargestKept elements and no more bytes than KeptBytes, so what is kept stays small whatever
// the traffic. Nobody gives to it by hand: a Recycled container (Recycled.hpp) gives its room back
// when it goes. Everything here runs on the calling thread only.

#include <cstddef>
#include <utility>
#include <vector>

namespace kestrow::memory {

// Vector is any container with clear(), reserve() and capacity(): std::vector, std::string.
template<typename Vector, size_t KeptCount, size_t LargestKept, size_t KeptBytes>
class RecycledVectors {
public:
    // An empty container with room for at least capacity elements.
    static Vector take(size_t capacity)
    {
        auto* kept = shelf();
        Vector vector;
        if (kept && !kept->vectors.empty()) {
            vector = std::move(kept->vectors.back());
            kept->vectors.pop_back();
            kept->bytes -= bytesOf(vector);
        }
        vector.reserve(capacity);
        return vector;
    }

    // Empties the vector (its elements are destroyed now) and keeps its room for a later take().
    static void give(Vector&& vector)
    {
        vector.clear();
        auto* kept = shelf();
        // A string's room inside itself is no heap memory worth keeping.
        if (!kept || vector.capacity() <= Vector().capacity() || vector.capacity() > LargestKept
            || kept->vectors.size() == KeptCount || kept->bytes + bytesOf(vector) > KeptBytes)
            return;
        kept->bytes += bytesOf(vector);
        kept->vectors.push_back(std::move(vector));
    }

private:
    // Grows to what the thread's bursts need, not to KeptCount up front.
    struct Shelf {
        ~Shelf() { t_shelfGone = true; }
        std::vector<Vector> vectors;
        size_t bytes = 0; // the heap room the kept vectors hold
    };

    // The thread's shelf; none once it is gone, as when a static's destructor sends a message
    // after the main thread's thread-locals have been destroyed at exit.
    static Shelf* shelf()
    {
        if (t_shelfGone)
            return nullptr;
        thread_local Shelf shelf;
        return &shelf;
    }

    static size_t bytesOf(const Vector& vector) { return vector.capacity() * sizeof(typename Vector::value_type); }

    // Trivially destructible, so still readable after the shelf's destructor has run.
    static inline constinit thread_local bool t_shelfGone = false;
};

} // namespace kestrow::memory
