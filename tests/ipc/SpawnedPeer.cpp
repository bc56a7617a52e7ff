/*
 * Starts a helper program with pipes on its standard input and output, and hands it back only once
 * it has printed a line that begins with "ready ". The object returned owns the child's pid and
 * the write end of its input. Destroying it kills and reaps the child, which also cleans up when
 * the start fails after the spawn. A listening socket, if given, reaches the child as descriptor
 * 3, with LISTEN_FDS=1 in its environment.
 */
#include "tests/ipc/SpawnedPeer.hpp"

#include "platform/system/System.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrow::ipctest {

// arguments must not be empty, and its first entry is the program's path: posix_spawn does not
// search PATH.
std::expected<std::unique_ptr<SpawnedPeer>, Error> SpawnedPeer::spawn(const std::vector<std::string>& arguments,
    int listeningSocket)
{
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) < 0)
        return std::unexpected(Error::fromErrno("pipe2"));
    OwnedFd inputRead(input[0]), inputWrite(input[1]);
    if (::pipe2(output, O_CLOEXEC) < 0)
        return std::unexpected(Error::fromErrno("pipe2"));
    OwnedFd outputRead(output[0]), outputWrite(output[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    // Declared out here because the file action records only the number: the copy must stay open
    // until posix_spawn has run.
    OwnedFd listening;
    if (listeningSocket >= 0) {
        // A copy that is surely not 3 already, so that dup2 really clears close-on-exec.
        auto copy = system::dup(listeningSocket);
        if (!copy)
            return std::unexpected(copy.error());
        listening = std::move(*copy);
        posix_spawn_file_actions_adddup2(&actions, listening.get(), 3);
        environment.emplace_back("LISTEN_FDS=1");
    }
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
        return std::unexpected(Error::withCode("posix_spawn", result));
    auto peer = std::make_unique<SpawnedPeer>(pid, std::move(inputWrite));
    // With the parent's write end closed, a child that exits early gives end of file at once
    // instead of a ten-second wait.
    outputWrite.reset();

    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd readable { outputRead.get(), POLLIN, 0 };
        if (::poll(&readable, 1, 10000) != 1)
            return std::unexpected(Error::withCode("peer did not start", ETIMEDOUT));
        char buffer[256];
        auto n = ::read(outputRead.get(), buffer, sizeof buffer);
        if (n <= 0)
            return std::unexpected(Error::withCode("peer exited", ECHILD));
        line.append(buffer, static_cast<size_t>(n));
    }
    if (line.rfind("ready ", 0) != 0)
        return std::unexpected(Error::withCode("peer: " + line, EIO));
    return peer;
}

SpawnedPeer::SpawnedPeer(pid_t pid, OwnedFd input)
    : m_pid(pid)
    , m_input(std::move(input))
{
}

SpawnedPeer::~SpawnedPeer()
{
    kill();
}

void SpawnedPeer::kill()
{
    // Once reaped, the pid may belong to another process, so a second call must not signal it.
    if (m_reaped)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
    m_input.reset();
}

} // namespace kestrow::ipctest
