#pragma once

// The requests of a connection that still wait for their reply, by serial. Serials are handed out
// in increasing order and replies mostly come in that order, so the entries sit in a vector sorted
// by serial: adding one appends, finding one is a binary search, and taking the oldest only moves
// a start index. Answered entries are swept out once they are half the vector, so a peer that never
// answers one request while answering all others does not make it grow. The vector keeps its
// room, so a request waiting for its reply costs no heap allocation in steady state. Not
// thread-safe: the connection guards it with its lock.
//
// It stays in ipc rather than joining the layer of room-keeping pieces (platform/memory): what
// makes it cheap is a property of a connection's requests, serials that only increase and are
// mostly answered in order, not of memory; and the one thing it shares with those pieces, a
// vector that keeps its room, std::vector does by itself. A generic sorted map would have to give
// up the very assumptions that keep this one small.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kestrow::ipc {

template<typename Entry>
class PendingReplies {
public:
    PendingReplies() = default;
    PendingReplies(PendingReplies&& other) noexcept
        : m_slots(std::exchange(other.m_slots, {}))
        , m_start(std::exchange(other.m_start, 0))
        , m_count(std::exchange(other.m_count, 0))
    {
    }
    PendingReplies& operator=(PendingReplies&& other) noexcept
    {
        m_slots = std::exchange(other.m_slots, {});
        m_start = std::exchange(other.m_start, 0);
        m_count = std::exchange(other.m_count, 0);
        return *this;
    }

    // serial must be greater than every serial added before.
    void add(uint64_t serial, Entry entry)
    {
        m_slots.push_back(Slot { serial, std::move(entry) });
        ++m_count;
    }

    Entry* find(uint64_t serial)
    {
        auto slot = locate(serial);
        return slot ? &*slot->entry : nullptr;
    }

    std::optional<Entry> take(uint64_t serial)
    {
        auto slot = locate(serial);
        if (!slot)
            return std::nullopt;
        std::optional<Entry> taken = std::move(slot->entry);
        slot->entry.reset();
        --m_count;
        // Answered entries at the front are passed over for good; all answered entries, wherever
        // they are, are swept out once they are half the vector, so taking costs O(1) amortised
        // in any order and the vector stays within twice the entries that wait.
        while (m_start < m_slots.size() && !m_slots[m_start].entry)
            ++m_start;
        if (m_count == 0) {
            m_slots.clear();
            m_start = 0;
        } else if ((m_slots.size() - m_count) * 2 >= m_slots.size()) {
            std::erase_if(m_slots, [](const Slot& slot) { return !slot.entry; });
            m_start = 0;
        }
        return taken;
    }

    size_t size() const { return m_count; }
    // The slots held, waiting or answered: never more than twice size(), give or take one.
    size_t slotsHeld() const { return m_slots.size(); }
    bool empty() const { return m_count == 0; }

    // Every waiting entry, oldest first; the set is empty afterwards.
    template<typename F>
    void drain(F&& each)
    {
        auto slots = std::exchange(m_slots, {});
        m_start = 0;
        m_count = 0;
        for (auto& slot : slots) {
            if (slot.entry)
                each(slot.serial, *slot.entry);
        }
    }

private:
    struct Slot {
        uint64_t serial;
        std::optional<Entry> entry; // empty once answered
    };

    Slot* locate(uint64_t serial)
    {
        auto first = m_slots.begin() + ptrdiff_t(m_start);
        auto found = std::lower_bound(first, m_slots.end(), serial, [](const Slot& slot, uint64_t wanted) { return slot.serial < wanted; });
        if (found == m_slots.end() || found->serial != serial || !found->entry)
            return nullptr;
        return &*found;
    }

    std::vector<Slot> m_slots;
    size_t m_start = 0;
    size_t m_count = 0;
};

} // namespace kestrow::ipc
