#include "platform/system/Spawn.hpp"

#include "platform/system/System.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrow::system {

namespace {

bool holdsNul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// The argument vector and the program's path, built before any fork: the children only read them.
struct PreparedCommand {
    std::string path; // empty: look the name up on PATH
    std::vector<std::string> words;
    std::vector<char*> argv;
};

std::expected<PreparedCommand, Error> prepare(const Program& program, const std::vector<std::string>& arguments)
{
    const auto& directory = program.directory.native();
    bool directoryIsSafe = directory.empty() || (program.directory.is_absolute() && !holdsNul(directory));
    if (!isSafeFileName(program.name) || !directoryIsSafe)
        return std::unexpected(Error::withCode("spawn: program " + program.name, EINVAL));
    for (const auto& argument : arguments)
        if (holdsNul(argument))
            return std::unexpected(Error::withCode("spawn: argument of " + program.name, EINVAL));

    PreparedCommand command;
    if (!directory.empty())
        command.path = (program.directory / program.name).native();
    command.words.push_back(program.name);
    command.words.insert(command.words.end(), arguments.begin(), arguments.end());
    for (auto& word : command.words)
        command.argv.push_back(word.data());
    command.argv.push_back(nullptr);
    return command;
}

// posix_spawn reports a failed exec itself, so a waited program needs no fork of ours.
std::expected<std::optional<int>, Error> spawnAndWait(PreparedCommand& command)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    int spawned = command.path.empty()
        ? ::posix_spawnp(&pid, command.words[0].c_str(), &actions, &attributes, command.argv.data(), environ)
        : ::posix_spawn(&pid, command.path.c_str(), &actions, &attributes, command.argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::unexpected(Error::withCode("posix_spawn " + command.words[0], spawned));
    int status = 0;
    if (retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0)
        return std::unexpected(Error::fromErrno("waitpid"));
    return status;
}

// Runs in a child of a possibly multi-threaded process: async-signal-safe calls only. Tells the
// caller why it failed through report (close-on-exec, so a successful exec reports nothing).
[[noreturn]] void failTo(int report, int error)
{
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void execDetached(const PreparedCommand& command, int report)
{
    // A caller without standard descriptors may have been given one of 0 to 2 for report.
    if (report <= STDERR_FILENO)
        report = ::fcntl(report, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (report < 0 || ::setsid() < 0)
        failTo(report, errno);
    // An ignored signal stays ignored across exec, and the caller (a service ignores SIGPIPE) may
    // block some: the program starts with the defaults.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        failTo(report, errno);
    for (int standard : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO })
        if (::dup2(null, standard) < 0)
            failTo(report, errno);
    // Our descriptors are close-on-exec, but an inherited one (a socket handed over by the service
    // manager) may not be: the program gets none of them, and report stays open until the exec.
    if (report > STDERR_FILENO + 1)
        ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U);
    if (command.path.empty())
        ::execvpe(command.words[0].c_str(), command.argv.data(), environ);
    else
        ::execve(command.path.c_str(), command.argv.data(), environ);
    failTo(report, errno);
}

std::expected<std::optional<int>, Error> spawnDetached(const PreparedCommand& command)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0)
        return std::unexpected(Error::fromErrno("pipe2"));
    OwnedFd reader(ends[0]);
    OwnedFd writer(ends[1]);

    pid_t intermediate = ::fork();
    if (intermediate < 0)
        return std::unexpected(Error::fromErrno("fork"));
    if (intermediate == 0) {
        pid_t program = ::fork();
        if (program < 0)
            failTo(writer.get(), errno);
        if (program == 0)
            execDetached(command, writer.get());
        ::_exit(0);
    }
    writer = OwnedFd();
    int status = 0;
    retryOnEintr([&] { return ::waitpid(intermediate, &status, 0); });

    // The write end closes when the program has been executed (or has died trying): then the
    // pipe holds the errno of a failure, or nothing.
    int error = 0;
    auto n = retryOnEintr([&] { return ::read(reader.get(), &error, sizeof error); });
    if (n < 0)
        return std::unexpected(Error::fromErrno("read"));
    if (n == sizeof error) {
        // The intermediate process reports a failed fork, the program's process a failed exec.
        bool forkFailed = WIFEXITED(status) && WEXITSTATUS(status) == 127;
        return std::unexpected(Error::withCode(forkFailed ? "fork" : "exec " + command.words[0], error));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(Error::withCode("fork", ECHILD));
    return std::nullopt;
}

} // namespace

bool isSafeFileName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos && !holdsNul(name);
}

std::expected<std::optional<int>, Error> spawn(const Program& program, const std::vector<std::string>& arguments,
    SpawnMode mode)
{
    auto command = prepare(program, arguments);
    if (!command)
        return std::unexpected(command.error());
    if (mode == SpawnMode::waitForExit)
        return spawnAndWait(*command);
    return spawnDetached(*command);
}

} // namespace kestrow::system
