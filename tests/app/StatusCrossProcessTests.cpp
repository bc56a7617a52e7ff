// The status view against a real service stand-in: another process that takes the running marker
// (the kit's marker helper) and later exits.

#include "app/BridgeStatusView.hpp"
#include "app/tests/AppTestSupport.hpp"

#include <QLabel>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrow::apptesting {
namespace {

// kestrow_marker_helper hold PATH: holds the marker until its standard input closes.
class MarkerHolder {
public:
    // Starts the helper with pipes as its standard input and output and returns once it has
    // reported or ended, so held is settled when the constructor is done.
    explicit MarkerHolder(const std::filesystem::path& marker)
    {
        int input[2];
        int output[2];
        // Close-on-exec keeps the helper from inheriting the parent's ends. With its own copy of
        // input[1] it would never see its input close, and exit() would wait forever. The
        // duplicates on 0 and 1 made below do not carry the flag.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::string program = KESTROW_MARKER_HELPER;
        std::string path = marker.string();
        char hold[] = "hold";
        char* argv[] = { program.data(), hold, path.data(), nullptr };
        int error = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        char word[8] = {};
        // The parent has closed its copy of the write end, so a helper that dies without a word
        // gives 0 here instead of blocking.
        ssize_t length = error == 0 ? ::read(output[0], word, sizeof word - 1) : -1;
        ::close(output[0]);
        held = length > 0 && std::string(word, static_cast<size_t>(length)) == "held\n";
    }
    // Closing its input ends the process; waits until it is gone.
    void exit()
    {
        // The exchanges reset both members, so the destructor's call after an explicit exit() does
        // nothing. Closing must come before waiting, because the helper runs until its input ends.
        if (m_input >= 0)
            ::close(std::exchange(m_input, -1));
        if (m_pid > 0)
            ::waitpid(std::exchange(m_pid, 0), nullptr, 0);
    }
    ~MarkerHolder() { exit(); }

    bool held = false;

private:
    pid_t m_pid = 0;
    int m_input = -1;
};

TEST_F(AppTest, TheServiceRowReadsRunningWhileAnotherProcessHoldsTheMarkerAndNotRunningAfterItExits)
{
    BridgeStatusView view(std::make_shared<FixedStatusAgent>(1), bundle);
    auto* service = view.findChild<QLabel*>("serviceValue");
    EXPECT_EQ(service->text(), "Not running");
    {
        MarkerHolder holder(markerPath());
        ASSERT_TRUE(holder.held);
        EXPECT_TRUE(processEventsUntil([&] { return service->text() == "Running"; }, std::chrono::milliseconds(1600)));
        // Returns only after the process is gone, so the time allowed below is all for the view to
        // notice.
        holder.exit();
    }
    EXPECT_TRUE(processEventsUntil([&] { return service->text() == "Not running"; }, std::chrono::milliseconds(1600)));
    EXPECT_TRUE(std::filesystem::exists(markerPath())) << "the marker stays behind and means nothing by itself";
}

} // namespace
} // namespace kestrow::apptesting
