#include "platform/codesign/ProcessVerifier.hpp"

#include "platform/codesign/ExecutableVerifier.hpp"
#include "platform/system/System.hpp"

#include <array>
#include <charconv>
#include <fcntl.h>

namespace kestrow::codesign {

namespace {

using Kind = CodeSignError::Kind;

std::unexpected<CodeSignError> gone(std::string detail)
{
    return std::unexpected(CodeSignError::make(Kind::ProcessGone, std::move(detail)));
}

// The pid that a pidfd refers to, from its fdinfo ("Pid:\t<n>"; -1 once the process has exited).
std::optional<pid_t> pidOfPidfd(int pidfd)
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

} // namespace

ProcessVerifier& ProcessVerifier::shared()
{
    static ProcessVerifier verifier;
    return verifier;
}

VerificationResult ProcessVerifier::verify(pid_t pid, int pidfd)
{
    if (pid <= 0 || pidfd < 0)
        return gone("no process");
    auto executable = system::open("/proc/" + std::to_string(pid) + "/exe", O_RDONLY);
    if (!executable)
        return gone("cannot open the executable of process " + std::to_string(pid) + ": " + executable.error().message());
    // After the open: the process that the credentials named must still be the one with this pid.
    if (!system::pidfdSendSignal(pidfd, 0))
        return gone("process " + std::to_string(pid) + " exited");
    if (pidOfPidfd(pidfd) != pid)
        return gone("the pidfd does not refer to process " + std::to_string(pid));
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
