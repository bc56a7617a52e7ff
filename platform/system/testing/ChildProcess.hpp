#pragma once

// A program started for one test with posix_spawn (never fork: test processes have threads), its
// standard input and output on pipes of the test, driven line by line. Standard error is captured
// too unless the test leaves it to the test's own (where a peer's complaints belong in the test
// log). Destroying a ChildProcess kills (SIGKILL) and reaps the process if it still runs, so no test
// leaves one behind; a peer that reads its standard input also sees it close then.
//
// One ChildProcess is used by one test thread at a time.

#include "platform/system/OwnedFd.hpp"

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrow::testing {

class ChildProcess {
public:
    enum class ErrorOutput {
        captured,  // read with errorOutput()
        inherited, // goes where the test's own goes
    };

    // arguments[0] is the program; the child gets this process's environment. A valid
    // listeningSocket becomes the child's descriptor 3 with LISTEN_FDS=1, as socket activation
    // hands a listening socket over. Null when the program cannot be started.
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& arguments,
        ErrorOutput errorOutput = ErrorOutput::captured, int listeningSocket = -1);

    ChildProcess(pid_t pid, OwnedFd pidfd, OwnedFd input, OwnedFd output, OwnedFd error);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Pins the process: valid until the ChildProcess goes, even after the process has ended.
    int pidfd() const { return m_pidfd.get(); }

    bool writeLine(const std::string& line);
    // The next line of standard output, without its newline; none at the end or after the timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Writes a command and reads its one line of answer.
    std::string ask(const std::string& command);

    // The wait status once the process has ended within the timeout (it is reaped then).
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    bool isRunning();
    // Sends the signal unless the process has been reaped.
    void kill(int signal);
    // Kills the process and returns once it is reaped.
    void stop();
    // Everything the process wrote to captured standard error (after it ended).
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

} // namespace kestrow::testing
