/*
 * Runs a program as a child with pipes on its standard streams, so that a caller can exchange
 * lines with it, signal it and collect its exit. spawn prepares everything before the process is
 * made and hands our pipe ends and a pidfd to the ChildProcess. Output is gathered in m_buffered
 * until a full line is there. m_status is set once the child has been reaped, and from then on
 * signalling and stopping do nothing. Destroying the object kills and reaps a child that still
 * runs.
 */
#include "platform/system/testing/ChildProcess.hpp"

#include "platform/system/System.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <span>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

extern char** environ;

namespace kestrow::testing {

namespace {

// Both ends are valid or neither is, so callers test only one of them.
std::pair<OwnedFd, OwnedFd> makePipe()
{
    int ends[2] = { -1, -1 };
    if (::pipe2(ends, O_CLOEXEC) < 0)
        return {};
    return { OwnedFd(ends[0]), OwnedFd(ends[1]) };
}

// posix_spawn's file actions, destroyed with the object.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&m_actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&m_actions); }
    // A copy would destroy the same underlying actions twice.
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    // The copy made in the child lacks close-on-exec and survives the exec, while the original
    // pipe end closes there by its own flag.
    void dup2(int fd, int target) { posix_spawn_file_actions_adddup2(&m_actions, fd, target); }
    const posix_spawn_file_actions_t* get() const { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

} // namespace

// Returns null on any failure. arguments[0] is used as the program's path, with no search on PATH.
std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& arguments, ErrorOutput errorOutput,
    int listeningSocket)
{
    if (arguments.empty())
        return nullptr;
    auto [inputRead, inputWrite] = makePipe();
    auto [outputRead, outputWrite] = makePipe();
    if (!inputRead.valid() || !outputRead.valid())
        return nullptr;
    OwnedFd errorRead, errorWrite;
    // When not captured, both ends stay invalid and the child keeps our standard error.
    if (errorOutput == ErrorOutput::captured) {
        std::tie(errorRead, errorWrite) = makePipe();
        if (!errorRead.valid())
            return nullptr;
    }

    FileActions actions;
    actions.dup2(inputRead.get(), STDIN_FILENO);
    actions.dup2(outputWrite.get(), STDOUT_FILENO);
    if (errorWrite.valid())
        actions.dup2(errorWrite.get(), STDERR_FILENO);
    // Copied so that an entry can be added for the child without changing our own environment.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    OwnedFd listening;
    if (listeningSocket >= 0) {
        // A copy that is surely not 3 already, so that dup2 really clears close-on-exec.
        auto copy = system::dup(listeningSocket);
        if (!copy)
            return nullptr;
        listening = std::move(*copy);
        // Comes after the other dup2 actions, which run in order: a pipe end may itself be number
        // 3, and must have been copied to its place before 3 is overwritten. LISTEN_FDS=1
        // announces one descriptor, counted from 3 on.
        actions.dup2(listening.get(), 3);
        environment.emplace_back("LISTEN_FDS=1");
    }

    std::vector<char*> argv, envp;
    for (auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // These pointers lead into the strings of environment, so it must not grow after this: a
    // reallocation could leave them dangling.
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), envp.data()) != 0)
        return nullptr;
    auto pidfd = system::pidfdOpen(pid);
    if (!pidfd) {
        // Cannot happen to our own unreaped child; without a pidfd it could not be waited for.
        ::kill(pid, SIGKILL);
        system::retryOnEintr([&] { return ::waitpid(pid, nullptr, 0); });
        return nullptr;
    }
    // The child's pipe ends close here in our process as the locals go. If we kept the write end
    // of its output, reading would never see end of file.
    return std::make_unique<ChildProcess>(pid, std::move(*pidfd), std::move(inputWrite), std::move(outputRead),
        std::move(errorRead));
}

ChildProcess::ChildProcess(pid_t pid, OwnedFd pidfd, OwnedFd input, OwnedFd output, OwnedFd error)
    : m_pid(pid)
    , m_pidfd(std::move(pidfd))
    , m_input(std::move(input))
    , m_output(std::move(output))
    , m_error(std::move(error))
{
}

// May block, as it waits until the child has been reaped.
ChildProcess::~ChildProcess()
{
    stop();
}

// Has no timeout: it blocks while the pipe is full and the child does not read.
bool ChildProcess::writeLine(const std::string& line)
{
    std::string text = line + "\n";
    return system::writeAll(m_input.get(), std::as_bytes(std::span(text))).has_value();
}

// One read may bring several lines or part of one: after "a\nb\nc" this call returns "a", the next
// returns "b" without reading, and "c" waits for its newline. The buffer is looked at before the
// clock, so even a zero timeout returns a line already there. On timeout or end of file an
// unfinished line stays buffered.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto newline = m_buffered.find('\n'); newline != std::string::npos) {
            std::string line = m_buffered.substr(0, newline);
            m_buffered.erase(0, newline + 1);
            return line;
        }
        // Worked out anew each turn, so a child that sends fragments cannot stretch the wait. The
        // cast cuts fractions: less than 1 ms left counts as 0.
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

// Takes the next output line as the answer, so a line left unread from before would be returned in
// its place. Failures come back as text too, not as an error.
std::string ChildProcess::ask(const std::string& command)
{
    if (!writeLine(command))
        return "(not running)";
    return readLine().value_or("(no answer)");
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    // A child can be reaped only once; a second waitpid would fail, so the first status is kept
    // and returned again.
    if (m_status)
        return m_status;
    // A pidfd becomes readable when its process ends, so the waitpid below finds it ended and does
    // not block. This gives a wait with a timeout, which waitpid lacks.
    pollfd ended { m_pidfd.get(), POLLIN, 0 };
    if (system::retryOnEintr([&] { return ::poll(&ended, 1, static_cast<int>(timeout.count())); }) != 1)
        return std::nullopt;
    int status = 0;
    if (system::retryOnEintr([&] { return ::waitpid(m_pid, &status, 0); }) != m_pid)
        return std::nullopt;
    // The raw wait status, not the exit code: on Linux exit(3) gives 768, to be read with
    // WIFEXITED and WEXITSTATUS.
    m_status = status;
    return m_status;
}

// A zero timeout only looks, but a child found ended is reaped on the way and its status kept.
bool ChildProcess::isRunning()
{
    return !waitForExit(std::chrono::milliseconds(0));
}

// Does not wait for the signal to take effect, and a failure to send is not reported.
void ChildProcess::kill(int signal)
{
    if (!m_status)
        (void)system::pidfdSendSignal(m_pidfd.get(), signal);
}

// Can be called again: once m_status is set it returns at once.
void ChildProcess::stop()
{
    if (m_status)
        return;
    kill(SIGKILL);
    // A killed process ends at once unless the kernel holds it in an uninterruptible wait; then
    // waitpid blocks until it ends, which is still better than leaving it behind.
    if (!waitForExit(std::chrono::seconds(20))) {
        int status = 0;
        if (system::retryOnEintr([&] { return ::waitpid(m_pid, &status, 0); }) == m_pid)
            m_status = status;
    }
}

// Collects until end of file or until nothing arrives for 1000 ms. Each chunk starts that wait
// afresh, so a child that keeps writing keeps this reading. What is returned has left the pipe: a
// second call gives only newer text.
std::string ChildProcess::errorOutput()
{
    std::string text;
    if (!m_error.valid())
        return text;
    char buffer[4096];
    for (;;) {
        pollfd readable { m_error.get(), POLLIN, 0 };
        if (::poll(&readable, 1, 1000) != 1)
            break;
        auto n = system::retryOnEintr([&] { return ::read(m_error.get(), buffer, sizeof buffer); });
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

} // namespace kestrow::testing
