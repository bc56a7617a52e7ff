#include "kit/Uuid.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <sys/random.h>

namespace kestrow {

Uuid Uuid::random()
{
    Uuid uuid;
    size_t filled = 0;
    while (filled < uuid.m_bytes.size()) {
        ssize_t n = ::getrandom(uuid.m_bytes.data() + filled, uuid.m_bytes.size() - filled, 0);
        if (n > 0) {
            filled += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Without getrandom (a seccomp filter may refuse it), uniqueness within this process is
        // what the kit needs, and a per-process counter gives it.
        static std::atomic<uint64_t> counter { 0 };
        uint64_t high = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        uint64_t low = counter.fetch_add(1) + 1;
        std::memcpy(uuid.m_bytes.data(), &high, sizeof high);
        std::memcpy(uuid.m_bytes.data() + 8, &low, sizeof low);
        filled = uuid.m_bytes.size();
    }
    uuid.m_bytes[6] = uint8_t((uuid.m_bytes[6] & 0x0f) | 0x40);
    uuid.m_bytes[8] = uint8_t((uuid.m_bytes[8] & 0x3f) | 0x80);
    return uuid;
}

} // namespace kestrow
