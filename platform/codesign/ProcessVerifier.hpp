#pragma once

// Verifies the code signature of a live process, identified by its pid and a pidfd taken when its
// credentials were (from the socket, SO_PEERPIDFD, or pidfd_open at that moment).
//
// The executable is opened through /proc/<pid>/exe (opened, never read as a link: a sandboxed
// peer's path means nothing here). Only after that open is the pidfd asked whether its process is
// still alive and still has that pid. If the process exited and the pid was reused before the
// open, the pidfd names the dead process and the check fails; if it is alive, the pid cannot have
// been reused, so the file opened is its executable. Results are cached by the opened file's
// identity (see VerificationCache), so a connection from a known program costs a few system calls
// and no hashing. The anchors are reloaded, and the cache emptied, when an anchor directory
// changes.
//
// Thread-safe: every connection's queue may call verify at once. Hashing happens outside the lock.

#include "platform/codesign/AnchorStore.hpp"
#include "platform/codesign/VerificationCache.hpp"

#include <mutex>
#include <sys/types.h>

namespace kestrow::codesign {

class ProcessVerifier {
public:
    static constexpr size_t defaultCacheCapacity = 64;

    // The one verifier of this process, shared by all connections.
    static ProcessVerifier& shared();

    explicit ProcessVerifier(size_t cacheCapacity = defaultCacheCapacity) : m_cache(cacheCapacity) { }

    VerificationResult verify(pid_t pid, int pidfd);
    // The same for a file already opened; fd is read with pread only.
    VerificationResult verifyFile(int fd);

private:
    std::shared_ptr<const AnchorStore> currentAnchors();

    std::mutex m_mutex;
    VerificationCache m_cache;
    std::shared_ptr<const AnchorStore> m_anchors;
};

} // namespace kestrow::codesign
