/*
 * Starts a child with one pipe on its stdin and one on its stdout, and keeps the parent's end of
 * each. A pid is recorded only once the spawn succeeds, so a failed step leaves the object not
 * started. Lines go out whole with a newline added, while incoming bytes gather in a buffer that
 * is cut at newlines, because one read may bring half a line or several.
 */
#include "SpawnedPeer.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrow::testing {

SpawnedPeer::SpawnedPeer(const std::vector<std::string>& arguments)
{
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the parent's ends out of the child; holding the write end of its own
    // stdin, the child would never see end of input.
    if (::pipe2(toChild, O_CLOEXEC) < 0)
        return;
    OwnedFd childInput(toChild[0]);
    m_input = OwnedFd(toChild[1]);
    if (::pipe2(fromChild, O_CLOEXEC) < 0)
        return;
    m_output = OwnedFd(fromChild[0]);
    OwnedFd childOutput(fromChild[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not inherit close-on-exec, so just these two pipe ends survive
    // into the new program.
    posix_spawn_file_actions_adddup2(&actions, childInput.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOutput.get(), STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
}

SpawnedPeer::~SpawnedPeer()
{
    kill();
}

void SpawnedPeer::send(const std::string& line)
{
    auto text = line + "\n";
    [[maybe_unused]] auto written = ::write(m_input.get(), text.data(), text.size());
}

std::optional<std::string> SpawnedPeer::readLine(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto newline = m_buffer.find('\n'); newline != std::string::npos) {
            auto line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        // Recomputed on each pass, so output arriving in pieces cannot stretch the total wait
        // beyond the timeout. A remainder under 1 ms truncates to 0 and ends the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fd { m_output.get(), POLLIN, 0 };
        if (::poll(&fd, 1, int(left.count())) <= 0)
            continue;
        char chunk[256];
        auto n = ::read(m_output.get(), chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        m_buffer.append(chunk, size_t(n));
    }
}

void SpawnedPeer::kill()
{
    // A pid of -1 passed to kill would signal every process the caller may signal. The check also
    // makes a second call, such as the destructor's after an explicit kill, do nothing.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

} // namespace kestrow::testing
