#include "platform/codesign/ProcessVerifier.hpp"

#include "platform/codesign/ExecutableVerifier.hpp"
#include "platform/system/NeverDestroyed.hpp"
#include "platform/system/System.hpp"

#include <openssl/crypto.h>

#include <array>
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

VerificationResult ProcessVerifier::verifyFile(int fd)
{
    auto status = system::fstat(fd);
    if (!status)
        return std::unexpected(CodeSignError::make(Kind::Io, status.error().message()));
    auto file = FileIdentity::of(*status);
    std::shared_ptr<const AnchorStore> anchors;
    {
        std::lock_guard lock(m_mutex);
        anchors = currentAnchors();
        if (auto cached = m_cache.find(file))
            return *cached;
    }
    auto verified = ExecutableVerifier::verify(fd, *anchors);
    VerificationResult result = verified ? VerificationResult(std::make_shared<const SignatureInfo>(std::move(*verified)))
                                         : VerificationResult(std::unexpected(verified.error()));
    std::lock_guard lock(m_mutex);
    // Anchors may have changed while this one was hashed; such a result must not outlive them.
    if (anchors == m_anchors)
        m_cache.insert(file, result);
    return result;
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
