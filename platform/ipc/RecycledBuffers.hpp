#pragma once

// The buffers that messages are made of (a frame's bytes, a message's value list, its strings),
// kept per thread once a message is done with them and handed out again for the next one. A thread
// that sends, receives or answers messages in steady state then takes no memory from the heap for
// them: a frame's bytes are given back by the socket that wrote them, a value list and its strings
// by whoever unpacked or encoded it (ipc::recycle), and a string that a receiver kept by whoever
// drops it (RecycledString). A few of each are kept per thread, none larger than a bound, so what
// is kept stays small whatever the traffic. Everything here runs on the calling thread only.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrow::ipc {

// Vector is any container with clear(), reserve() and capacity(): std::vector, std::string.
template<typename Vector, size_t KeptCount, size_t LargestKept>
class RecycledVectors {
public:
    // An empty container with room for at least capacity elements.
    static Vector take(size_t capacity)
    {
        auto* kept = shelf();
        Vector vector;
        if (kept && !kept->empty()) {
            vector = std::move(kept->back());
            kept->pop_back();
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
            || kept->size() == KeptCount)
            return;
        kept->push_back(std::move(vector));
    }

private:
    // The thread's shelf; none once it is gone, as when a static's destructor sends a message
    // after the main thread's thread-locals have been destroyed at exit.
    static std::vector<Vector>* shelf()
    {
        if (t_shelfGone)
            return nullptr;
        thread_local Shelf shelf;
        return &shelf.kept;
    }

    struct Shelf {
        Shelf() { kept.reserve(KeptCount); }
        ~Shelf() { t_shelfGone = true; }
        std::vector<Vector> kept;
    };

    // Trivially destructible, so still readable after the shelf's destructor has run.
    static inline constinit thread_local bool t_shelfGone = false;
};

// A frame of a few kilobytes covers every message but a large source list.
using RecycledFrameBytes = RecycledVectors<std::vector<std::byte>, 4, 4096>;

// A message's strings: identifiers and names, mostly longer than a string's room inside itself.
using RecycledStrings = RecycledVectors<std::string, 8, 256>;

// A string whose heap room goes back to RecycledStrings when it is destroyed on this thread, for a
// received string that is kept past its message (say, captured in work for another queue).
class RecycledString {
public:
    explicit RecycledString(std::string value) : m_value(std::move(value)) {}
    RecycledString(RecycledString&&) noexcept = default;
    RecycledString& operator=(RecycledString&&) = delete;
    ~RecycledString() { RecycledStrings::give(std::move(m_value)); }

    const std::string& operator*() const { return m_value; }
    const std::string* operator->() const { return &m_value; }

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
