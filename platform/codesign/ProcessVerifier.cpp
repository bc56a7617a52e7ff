#include "platform/codesign/ProcessVerifier.hpp"

#include "platform/codesign/ExecutableVerifier.hpp"
#include "platform/system/NeverDestroyed.hpp"
#include "platform/system/System.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>

namespace kestrow::codesign {

namespace {

using Kind = CodeSignError::Kind;

std::unexpected<CodeSignError> gone(std::string detail)
{
    return std::unexpected(CodeSignError::make(Kind::ProcessGone, std::move(detail)));
}

// PIDFD_GET_INFO (Linux 6.13): one ioctl that fails with ESRCH once the process has exited and
// otherwise reports its pid. The kernel headers of this distribution predate it, so the first
// version of its structure is spelled here; the kernel accepts any size from this one on.
struct PidfdInfo {
    uint64_t mask;
    uint64_t cgroupid;
    uint32_t pid;
    uint32_t tgid;
    uint32_t ppid;
    uint32_t ruid;
    uint32_t rgid;
    uint32_t euid;
    uint32_t egid;
    uint32_t suid;
    uint32_t sgid;
    uint32_t fsuid;
    uint32_t fsgid;
    uint32_t spare0;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long pidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr uint64_t pidfdInfoPid = 1;

// The pid that a pidfd refers to, from its fdinfo ("Pid:\t<n>"; -1 once the process has exited).
std::optional<pid_t> pidFromFdinfo(int pidfd)
{
    auto info = system::open("/proc/self/fdinfo/" + std::to_string(pidfd), O_RDONLY);
    if (!info)
        return std::nullopt;
    std::array<char, 1024> text {};
    auto length = system::read(info->get(), std::as_writable_bytes(std::span(text)));
    if (!length)
        return std::nullopt;
    std::string_view content(text.data(), *length);
    size_t at = content.find("\nPid:\t");
    if (at == std::string_view::npos)
        return std::nullopt;
    content.remove_prefix(at + 6);
    pid_t pid = 0;
    auto [end, error] = std::from_chars(content.data(), content.data() + content.size(), pid);
    if (error != std::errc() || end == content.data())
        return std::nullopt;
    return pid;
}

// Whether the process of pidfd is alive and has this pid.
bool pidfdNamesLiveProcess(int pidfd, pid_t pid)
{
    PidfdInfo info {};
    info.mask = pidfdInfoPid;
    if (system::retryOnEintr([&] { return ::ioctl(pidfd, pidfdGetInfo, &info); }) == 0)
        return (info.mask & pidfdInfoPid) && static_cast<pid_t>(info.pid) == pid;
    if (errno == ESRCH)
        return false;
    // An older kernel: ask with a null signal whether it lives, then read its pid from fdinfo.
    return system::pidfdSendSignal(pidfd, 0).has_value() && pidFromFdinfo(pidfd) == pid;
}

} // namespace

ProcessVerifier& ProcessVerifier::shared()
{
    // Never destroyed, and OpenSSL is told not to tear itself down at exit either: peer checks on a
    // global queue's threads may still be at work while the process exits.
    static system::NeverDestroyed<ProcessVerifier> verifier([] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        return ProcessVerifier::defaultCacheCapacity;
    }());
    return verifier.get();
}

VerificationResult ProcessVerifier::verify(pid_t pid, int pidfd)
{
    if (pid <= 0 || pidfd < 0)
        return gone("no process");
    auto executable = system::open("/proc/" + std::to_string(pid) + "/exe", O_RDONLY);
    if (!executable)
        return gone("cannot open the executable of process " + std::to_string(pid) + ": " + executable.error().message());
    // After the open: the process that the credentials named must still be the one with this pid.
    if (!pidfdNamesLiveProcess(pidfd, pid))
        return gone("process " + std::to_string(pid) + " exited, or the pidfd names another process");
    return verifyFile(executable->get());
}

// One file's hash in progress, shared by every check that waits for it.
struct ProcessVerifier::Hashing {
    std::atomic<size_t> waiting { 1 }; // checks that still want the outcome, the hashing one included
    bool done = false; // under the verifier's mutex, as is outcome
    std::expected<void, CodeSignError> outcome;
};

std::expected<ProcessVerifier::Examined, CodeSignError> ProcessVerifier::examine(int fd)
{
    auto status = system::fstat(fd);
    if (!status)
        return std::unexpected(CodeSignError::make(Kind::Io, status.error().message()));
    Examined examined { FileIdentity::of(*status), nullptr, {} };
    {
        std::lock_guard lock(m_mutex);
        examined.anchors = currentAnchors();
        if (auto cached = m_cache.find(examined.file)) {
            examined.verification = std::move(*cached);
            return examined;
        }
    }
    auto signature = ExecutableVerifier::readSignature(fd, *examined.anchors);
    if (signature)
        examined.verification.signature = std::make_shared<const SignedCode>(std::move(*signature));
    else
        examined.verification.signature = std::unexpected(signature.error());
    std::lock_guard lock(m_mutex);
    // Anchors may have changed meanwhile; such a result must not outlive them.
    if (examined.anchors == m_anchors)
        m_cache.insert(examined.file, examined.verification);
    return examined;
}

std::expected<void, CodeSignError> ProcessVerifier::verifyCode(int fd, Examined& examined, std::stop_token stop)
{
    auto& verification = examined.verification;
    if (!verification.signature)
        return std::unexpected(verification.signature.error());
    if (!verification.code) {
        const SignedCode& signature = **verification.signature;
        if (signature.codeLength > m_hashedCodeLimit) {
            verification.code = std::unexpected(CodeSignError::make(Kind::TooLarge,
                "its code is " + std::to_string(signature.codeLength) + " bytes, more than the "
                    + std::to_string(m_hashedCodeLimit) + " bytes that a check reads"));
        } else {
            auto outcome = hashOnce(fd, examined, signature, std::move(stop));
            if (!outcome && outcome.error().kind == Kind::Cancelled)
                return outcome; // not an answer about the file: nothing is kept
            verification.code = std::move(outcome);
        }
        std::lock_guard lock(m_mutex);
        if (examined.anchors == m_anchors)
            m_cache.insert(examined.file, verification);
    }
    return *verification.code;
}

std::expected<void, CodeSignError> ProcessVerifier::hashOnce(int fd, const Examined& examined, const SignedCode& signature,
    std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    for (auto entry = std::ranges::find(m_hashing, examined.file, &decltype(m_hashing)::value_type::first);
         entry != m_hashing.end();
         entry = std::ranges::find(m_hashing, examined.file, &decltype(m_hashing)::value_type::first)) {
        // Another check is hashing this file: wait for its outcome, or until this check is stopped
        // (a stop request wakes the wait).
        auto hashing = entry->second;
        hashing->waiting.fetch_add(1);
        bool done = m_hashed.wait(lock, stop, [&] { return hashing->done; });
        hashing->waiting.fetch_sub(1);
        if (!done)
            return std::unexpected(CodeSignError::make(Kind::Cancelled, "the check was stopped"));
        // The hashing check may have been stopped just before this one joined it: that stop was
        // its own, not an answer about the file, so this check looks again (and hashes, if no
        // one else does by now).
        if (hashing->outcome || hashing->outcome.error().kind != Kind::Cancelled)
            return hashing->outcome;
    }
    auto hashing = std::make_shared<Hashing>();
    m_hashing.emplace_back(examined.file, hashing);
    lock.unlock();
    m_hashesStarted.fetch_add(1);

    auto deadline = std::chrono::steady_clock::now() + maximumHashDuration;
    bool outOfTime = false;
    auto outcome = ExecutableVerifier::verifyCode(fd, signature, [&] {
        if (std::chrono::steady_clock::now() > deadline)
            return outOfTime = true;
        // This check's own stop ends the hash only when no other check waits for it.
        return stop.stop_requested() && hashing->waiting.load() == 1;
    });
    if (outOfTime)
        outcome = std::unexpected(CodeSignError::make(Kind::TooLarge, "its code could not be read within "
            + std::to_string(maximumHashDuration.count()) + " s"));

    lock.lock();
    std::erase_if(m_hashing, [&](const auto& item) { return item.second == hashing; });
    hashing->outcome = outcome;
    hashing->done = true;
    m_hashed.notify_all();
    return outcome;
}

VerificationResult ProcessVerifier::verifyFile(int fd, std::stop_token stop)
{
    auto examined = examine(fd);
    if (!examined)
        return std::unexpected(examined.error());
    if (auto code = verifyCode(fd, *examined, std::move(stop)); !code)
        return std::unexpected(code.error());
    const auto& signature = *examined->verification.signature;
    return std::shared_ptr<const SignatureInfo>(signature, &signature->info);
}

RequirementVerdict ProcessVerifier::judgeFile(int fd, const Requirement& requirement, std::stop_token stop)
{
    auto examined = examine(fd);
    if (!examined)
        return RequirementVerdict::unverified(examined.error());
    const auto& signature = examined->verification.signature;
    if (!signature)
        return RequirementVerdict::unverified(signature.error());
    // The facts decide first: a program that fails on them is never hashed.
    auto verdict = RequirementVerdict::of(requirement, (*signature)->info);
    if (!verdict.satisfied())
        return verdict;
    if (auto code = verifyCode(fd, *examined, std::move(stop)); !code)
        return RequirementVerdict::unverified(code.error());
    return verdict;
}

std::shared_ptr<const AnchorStore> ProcessVerifier::currentAnchors()
{
    auto directories = AnchorStore::platformDirectories();
    if (!m_anchors || m_anchors->loadedFingerprint() != AnchorStore::fingerprint(directories)) {
        m_anchors = AnchorStore::load(directories);
        m_cache.clear();
    }
    return m_anchors;
}

} // namespace kestrow::codesign
