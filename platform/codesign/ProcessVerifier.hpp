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
// A peer that is not checked yet chooses the file, so nothing it chooses may cost much: the cheap
// parts come first (a signature present and sound, its chain, the requirement against its facts),
// and only a program that passes them is hashed (judgeFile). The hash is bounded in size
// (maximumHashedCodeSize, refused unread beyond it) and time (maximumHashDuration), and it is done
// once per file however many checks wait for it: a check that comes while the same file is being
// hashed waits for that hash instead of starting its own. A check whose stop is requested gives up
// (Cancelled); the hash itself stops once no check waits for it any more.
//
// Thread-safe: every connection's check may call it at once. Reading and hashing happen outside
// the lock.

#include "platform/codesign/AnchorStore.hpp"
#include "platform/codesign/ExecutableVerifier.hpp"
#include "platform/codesign/RequirementVerdict.hpp"
#include "platform/codesign/VerificationCache.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <sys/types.h>

namespace kestrow::codesign {

class ProcessVerifier {
public:
    static constexpr size_t defaultCacheCapacity = 64;
    // Far above any program we sign (ours are a few megabytes), and hashed in well under the time
    // bound on a slow machine.
    static constexpr uint64_t maximumHashedCodeSize = uint64_t(1) << 30;
    static constexpr std::chrono::seconds maximumHashDuration { 20 };

    // The one verifier of this process, shared by all connections.
    static ProcessVerifier& shared();

    explicit ProcessVerifier(size_t cacheCapacity = defaultCacheCapacity, uint64_t hashedCodeLimit = maximumHashedCodeSize)
        : m_cache(cacheCapacity)
        , m_hashedCodeLimit(hashedCodeLimit)
    {
    }

    VerificationResult verify(pid_t pid, int pidfd);
    // The same for a file already opened; fd is read with pread only.
    VerificationResult verifyFile(int fd, std::stop_token stop = {});
    // Whether the program in fd satisfies requirement, cheap parts first; its code is hashed only
    // when its signature's facts satisfy the requirement.
    RequirementVerdict judgeFile(int fd, const Requirement& requirement, std::stop_token stop = {});

    // How many hashes of code this verifier has started: what its checks cost, for tests and
    // benchmarks.
    size_t hashesStarted() const { return m_hashesStarted.load(); }

private:
    struct Examined {
        FileIdentity file;
        std::shared_ptr<const AnchorStore> anchors;
        CachedVerification verification;
    };
    struct Hashing;

    std::expected<Examined, CodeSignError> examine(int fd);
    std::expected<void, CodeSignError> verifyCode(int fd, Examined& examined, std::stop_token stop);
    std::expected<void, CodeSignError> hashOnce(int fd, const Examined& examined, const SignedCode& signature, std::stop_token stop);
    std::shared_ptr<const AnchorStore> currentAnchors();

    std::mutex m_mutex;
    std::condition_variable_any m_hashed; // waits that a stop request can end
    VerificationCache m_cache;
    const uint64_t m_hashedCodeLimit;
    std::shared_ptr<const AnchorStore> m_anchors;
    std::vector<std::pair<FileIdentity, std::shared_ptr<Hashing>>> m_hashing;
    std::atomic<size_t> m_hashesStarted { 0 };
};

} // namespace kestrow::codesign
