#include "KestrowService/ApplicationOpener.hpp"

#include "KestrowService/InfoPropertyList.hpp"
#include "platform/system/System.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrow {

namespace {

// The executable name comes from a file; it must name one entry of Contents/MacOS and nothing else.
bool isSafeExecutableName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

// Runs in the child of a multi-threaded process: async-signal-safe calls only.
[[noreturn]] void startDetached(const char* path, char* const* argv)
{
    ::setsid();
    // The service ignores SIGPIPE, and an ignored signal stays ignored across exec: the app starts
    // with the defaults and no blocked signals.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    pid_t program = ::fork();
    if (program != 0)
        ::_exit(program < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    // Our descriptors are close-on-exec, but an inherited one (a socket passed by the service
    // manager) may not be: the app gets none of them.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(path, argv, environ);
    ::_exit(127);
}

} // namespace

std::expected<void, Error> openApplication(const std::filesystem::path& appURL, const std::vector<std::string>& arguments)
{
    auto executableName = infoPropertyListString(appURL, "CFBundleExecutable");
    if (!executableName || !isSafeExecutableName(*executableName))
        return std::unexpected(Error::withCode("CFBundleExecutable", ENOENT));
    std::string path = (appURL / "Contents" / "MacOS" / *executableName).string();

    // Everything the child needs is built before the fork.
    std::vector<std::string> argumentStrings { *executableName };
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argumentStrings)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t intermediate = ::fork();
    if (intermediate < 0)
        return std::unexpected(Error::fromErrno("fork"));
    if (intermediate == 0)
        startDetached(path.c_str(), argv.data());
    int status = 0;
    system::retryOnEintr([&] { return ::waitpid(intermediate, &status, 0); });
    return {};
}

} // namespace kestrow
