#include "platform/system/OwnedFd.hpp"

#include <unistd.h>

namespace kestrow {

void OwnedFd::reset(int fd)
{
    // close() is not retried on EINTR: on Linux the descriptor is gone either way, and a retry
    // could close a descriptor that another thread has just been given.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

} // namespace kestrow
