#pragma once

// Helpers for the tests of rings of frames, in one process or across two.
//
// Stamped frames vouch for themselves: a header of three words (the frame's number, the timestamp
// it was published with, a hash of everything after the header), then words that follow from the
// number alone. A frame that mixes two frames, or that is drawn into while it is read, fails the
// check; test patterns that repeat after some frames cannot tell such frames apart.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace kestrow::testing {

struct FrameStamp {
    uint64_t number = 0;
    uint64_t timestamp = 0;

    bool operator==(const FrameStamp&) const = default;
};

namespace stamp {

inline constexpr size_t headerWords = 3;

inline uint64_t mixed(uint64_t value)
{
    value += 0x9e3779b97f4a7c15;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9;
    value = (value ^ (value >> 27)) * 0x94d049bb133111eb;
    return value ^ (value >> 31);
}

inline uint64_t hash(std::span<const uint64_t> words)
{
    uint64_t hash = 0xcbf29ce484222325;
    for (uint64_t word : words)
        hash = (hash ^ word) * 0x100000001b3;
    return hash;
}

inline std::span<uint64_t> words(std::span<std::byte> memory)
{
    return { reinterpret_cast<uint64_t*>(memory.data()), memory.size() / sizeof(uint64_t) };
}

} // namespace stamp

// Fills memory (a surface's whole mapping) with frame `number`.
inline void stampFrame(std::span<std::byte> memory, FrameStamp frame)
{
    auto words = stamp::words(memory);
    auto payload = words.subspan(stamp::headerWords);
    uint64_t seed = stamp::mixed(frame.number);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = stamp::mixed(seed + i);
    words[0] = frame.number;
    words[1] = frame.timestamp;
    words[2] = stamp::hash(payload);
}

// What the frame in memory says it is, when its content agrees with its header; none for a frame
// that is torn or was never stamped.
inline std::optional<FrameStamp> readStamp(std::span<std::byte> memory)
{
    auto words = stamp::words(memory);
    if (words.size() <= stamp::headerWords)
        return std::nullopt;
    if (stamp::hash(words.subspan(stamp::headerWords)) != words[2])
        return std::nullopt;
    return FrameStamp { words[0], words[1] };
}

// The surfaces a publisher (FramePublisher or FrameServer) hands out right now: frames are begun
// until it gives none, then dropped unpublished.
template<typename Publisher>
std::set<uint32_t> slotsGiven(Publisher& publisher)
{
    std::vector<typename Publisher::DrawingFrame> frames;
    std::set<uint32_t> slots;
    // Bounded: a publisher that gave one surface twice would otherwise never run out.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto frame = publisher.beginFrame();
        if (!frame)
            break;
        slots.insert(frame->slot());
        frames.push_back(std::move(*frame));
    }
    return slots;
}

} // namespace kestrow::testing
