#pragma once

#include "platform/system/Export.hpp"

// A file descriptor with exactly one owner. Closing happens in the destructor; moving transfers
// ownership. There is no conversion to bool on purpose: ask valid().

#include <utility>

namespace kestrow {

class KESTROW_EXPORT OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : m_fd(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd(OwnedFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~OwnedFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

    // Gives the descriptor up to an API that takes ownership of it.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

    void reset(int fd = -1);

private:
    int m_fd = -1;
};

} // namespace kestrow
