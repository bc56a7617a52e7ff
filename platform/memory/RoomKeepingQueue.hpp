#pragma once

// A first-in first-out queue on one vector that keeps its room: taking from the front only moves a
// start index, and the vector is emptied (its capacity kept) whenever the queue runs dry, or
// compacted once the taken entries are half of it. A queue that is filled and drained again and
// again, like a socket's outgoing frames, then costs no heap allocation, where std::deque frees and
// takes a block every few entries. Not thread-safe.

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace kestrow {

template<typename T>
class RoomKeepingQueue {
public:
    RoomKeepingQueue() = default;
    RoomKeepingQueue(RoomKeepingQueue&& other) noexcept
        : m_items(std::move(other.m_items))
        , m_start(std::exchange(other.m_start, 0))
    {
        other.m_items.clear();
    }
    RoomKeepingQueue& operator=(RoomKeepingQueue&& other) noexcept
    {
        m_items = std::move(other.m_items);
        m_start = std::exchange(other.m_start, 0);
        other.m_items.clear();
        return *this;
    }

    bool empty() const { return m_start == m_items.size(); }
    size_t size() const { return m_items.size() - m_start; }

    T& front() { return m_items[m_start]; }
    const T& front() const { return m_items[m_start]; }

    void push_back(T item) { m_items.push_back(std::move(item)); }

    void pop_front()
    {
        m_items[m_start] = T();
        ++m_start;
        if (m_start == m_items.size()) {
            clear();
        } else if (m_start * 2 >= m_items.size()) {
            m_items.erase(m_items.begin(), m_items.begin() + std::ptrdiff_t(m_start));
            m_start = 0;
        }
    }

    void clear()
    {
        m_items.clear();
        m_start = 0;
    }

    auto begin() { return m_items.begin() + std::ptrdiff_t(m_start); }
    auto end() { return m_items.end(); }
    auto begin() const { return m_items.begin() + std::ptrdiff_t(m_start); }
    auto end() const { return m_items.end(); }

private:
    std::vector<T> m_items;
    size_t m_start = 0;
};

} // namespace kestrow
