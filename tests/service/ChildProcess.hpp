#pragma once

// A program started for one test with posix_spawn (never fork: the test process has threads),
// with its standard input, output and error on pipes of the test. Destroying it kills (SIGKILL)
// and reaps the process if it still runs.

#include "platform/system/OwnedFd.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrow::servicetest {

using namespace std::chrono_literals;

class ChildProcess {
public:
    // arguments[0] is the program. The child gets this process's environment; extraEnvironment
    // entries ("NAME=value") are added to it.
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& arguments,
        const std::vector<std::string>& extraEnvironment = {});

    ChildProcess(pid_t pid, OwnedFd pidfd, OwnedFd input, OwnedFd output, OwnedFd error);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    bool writeLine(const std::string& line);
    // The next line of standard output, without its newline; none at the end or after the timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 60s);
    // Writes a command and reads its one line of answer.
    std::string ask(const std::string& command);

    // The wait status once the process has ended within the timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    bool isRunning();
    void kill(int signal);
    // Everything the process wrote to standard error (after it ended).
    std::string errorOutput();

private:
    pid_t m_pid;
    OwnedFd m_pidfd;
    OwnedFd m_input;
    OwnedFd m_output;
    OwnedFd m_error;
    std::string m_buffered;
    std::optional<int> m_status;
};

} // namespace kestrow::servicetest
