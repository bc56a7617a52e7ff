/*
 * Runs a program as a child process and talks to it in lines over pipes. spawn makes the pipes,
 * starts the program and gives the test's ends and a pidfd to the object. ask joins writeLine and
 * readLine, which keeps what it read past a newline in m_buffered for the next call. waitForExit
 * reaps the process and stores its status in m_status, after which kill and further waits leave
 * the process alone.
 */
#include "tests/service/ChildProcess.hpp"

#include "platform/system/System.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrow::servicetest {

namespace {

// Close-on-exec keeps the test's ends out of the children; a child holding the write end of its
// own input would not see that input end. On failure both descriptors are invalid.
std::pair<OwnedFd, OwnedFd> makePipe()
{
    int ends[2] = { -1, -1 };
    if (::pipe2(ends, O_CLOEXEC) < 0)
        return {};
    return { OwnedFd(ends[0]), OwnedFd(ends[1]) };
}

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& arguments,
    const std::vector<std::string>& extraEnvironment)
{
    auto [inputRead, inputWrite] = makePipe();
    auto [outputRead, outputWrite] = makePipe();
    auto [errorRead, errorWrite] = makePipe();
    if (!inputRead.valid() || !outputRead.valid() || !errorRead.valid())
        return nullptr;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag, so these three stay open in the
    // program.
    posix_spawn_file_actions_adddup2(&actions, inputRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorWrite.get(), STDERR_FILENO);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    // These arrays point into the strings of arguments and environment, which must stay unchanged
    // until posix_spawn returns. A null pointer ends each array.
    std::vector<char*> argv, envp;
    for (auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        return nullptr;
    // Even if the child has already ended, its pid stays reserved until it is reaped. The child's
    // pipe ends close here on return, so the test sees end of file once the child's copies are
    // closed.
    auto pidfd = system::pidfdOpen(pid);
    return std::make_unique<ChildProcess>(pid, pidfd ? std::move(*pidfd) : OwnedFd(), std::move(inputWrite),
        std::move(outputRead), std::move(errorRead));
}

ChildProcess::ChildProcess(pid_t pid, OwnedFd pidfd, OwnedFd input, OwnedFd output, OwnedFd error)
    : m_pid(pid)
    , m_pidfd(std::move(pidfd))
    , m_input(std::move(input))
    , m_output(std::move(output))
    , m_error(std::move(error))
{
}

ChildProcess::~ChildProcess()
{
    if (!m_status) {
        kill(SIGKILL);
        waitForExit(20s);
    }
}

bool ChildProcess::writeLine(const std::string& line)
{
    std::string text = line + "\n";
    auto written = system::writeAll(m_input.get(), std::as_bytes(std::span(text)));
    return written.has_value();
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout)
{
    // Fixed once, so output that trickles in without a newline does not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looked at before the clock, so a line already received is returned even with no time
        // left. After reading "a\nb\n", this call returns "a" and the next one "b" without
        // reading.
        if (auto newline = m_buffered.find('\n'); newline != std::string::npos) {
            std::string line = m_buffered.substr(0, newline);
            m_buffered.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd readable { m_output.get(), POLLIN, 0 };
        if (system::retryOnEintr([&] { return ::poll(&readable, 1, static_cast<int>(left.count())); }) != 1)
            return std::nullopt;
        char buffer[4096];
        auto n = system::retryOnEintr([&] { return ::read(m_output.get(), buffer, sizeof buffer); });
        if (n <= 0)
            return std::nullopt;
        m_buffered.append(buffer, static_cast<size_t>(n));
    }
}

std::string ChildProcess::ask(const std::string& command)
{
    if (!writeLine(command))
        return "(not running)";
    return readLine().value_or("(no answer)");
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    if (m_status)
        return m_status;
    // A pidfd becomes readable when its process ends, so waitpid below does not block. On a
    // timeout m_status stays empty and a later call can try again.
    pollfd ended { m_pidfd.get(), POLLIN, 0 };
    if (system::retryOnEintr([&] { return ::poll(&ended, 1, static_cast<int>(timeout.count())); }) != 1)
        return std::nullopt;
    int status = 0;
    if (system::retryOnEintr([&] { return ::waitpid(m_pid, &status, 0); }) != m_pid)
        return std::nullopt;
    m_status = status;
    return m_status;
}

bool ChildProcess::isRunning()
{
    // A process found to have ended is also reaped here, and its status kept for waitForExit.
    return !waitForExit(0ms);
}

void ChildProcess::kill(int signal)
{
    if (!m_status)
        (void)system::pidfdSendSignal(m_pidfd.get(), signal);
}

std::string ChildProcess::errorOutput()
{
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd readable { m_error.get(), POLLIN, 0 };
        // Stops at end of file, or after a second without output if something still holds the pipe
        // open. What is read is consumed, so a second call does not return it again.
        if (::poll(&readable, 1, 1000) != 1)
            break;
        auto n = system::retryOnEintr([&] { return ::read(m_error.get(), buffer, sizeof buffer); });
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

} // namespace kestrow::servicetest
