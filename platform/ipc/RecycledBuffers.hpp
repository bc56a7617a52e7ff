#pragma once

// The buffers that messages are made of (a frame's bytes, a message's value list, its strings),
// kept per thread once a message is done with them and handed out again for the next one. A thread
// that sends, receives or answers messages in steady state then takes no memory from the heap for
// them: a frame's bytes are given back by the socket that wrote them, a value list and its strings
// by whoever unpacked or encoded it (ipc::recycle), and a string that a receiver kept by whoever
// drops it (RecycledString). Enough are kept per thread for a burst on a busy loop (a service
// reads a frame's publish from each of a few hundred outputs, and answers them all, before any
// buffer comes back), but none larger than a bound and no more bytes than a budget, so what is
// kept stays small whatever the traffic. Everything here runs on the calling thread only.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrow::ipc {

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

// A frame of a few kilobytes covers every message but a large source list.
using RecycledFrameBytes = RecycledVectors<std::vector<std::byte>, 256, 4096, 64 * 1024>;

// A message's strings: identifiers and names, mostly longer than a string's room inside itself.
using RecycledStrings = RecycledVectors<std::string, 256, 256, 16 * 1024>;

// A string whose heap room goes back to RecycledStrings when it is destroyed on this thread, for a
// received string that is kept past its message (say, captured in work for another queue).
class RecycledString {
public:
    explicit RecycledString(std::string value) : m_value(std::move(value)) {}
    RecycledString(RecycledString&&) noexcept = default;
    RecycledString& operator=(RecycledString&&) = delete;
    ~RecycledString() { RecycledStrings::give(std::move(m_value)); }

    const std::string& operator*() const { return m_value; }

private:
    std::string m_value;
};

// A copy of text in a recycled string, for a message about to be sent.
inline std::string recycledCopy(std::string_view text)
{
    auto copy = RecycledStrings::take(text.size());
    copy.assign(text);
    return copy;
}

} // namespace kestrow::ipc
