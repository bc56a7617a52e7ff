/*
 * Checks that pixels put into a shared surface by a GPU in one process can be read in another. A
 * helper starts the peer program on the surface's memfd and turns the way it ends into a number
 * the tests compare. One test lets the peer draw and reads the result here, by CPU and then
 * through a GPU copy; the other draws here and lets the peer compare. Processes take turns: each
 * side's GPU work has completed before the other side looks.
 */
#include "platform/gpu/testing/VulkanTestSupport.hpp"

#include "platform/surface/Surface.hpp"
#include "platform/surface/TestPattern.hpp"
#include "platform/system/System.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace kestrow::gpu {
namespace {

using kestrow::testing::commitAndWait;
using kestrow::testing::outputDescriptor;

// Runs the peer program with the surface's memfd as its descriptor 3 and the geometry as
// arguments; gives its exit status, or -1 when it did not end within the timeout (it is then
// killed).
int runPeer(const std::string& mode, const Surface& surface, uint32_t seed)
{
    std::vector<std::string> arguments { KESTROW_VULKAN_PEER, mode, std::to_string(surface.width()),
        std::to_string(surface.height()), std::to_string(surface.bytesPerRow()), std::to_string(seed) };
    // The pointers lead into the strings of arguments, which must stay unchanged until the spawn;
    // posix_spawn finds the end of the list by the null pointer.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, surface.fd(), 3);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;

    // A pidfd becomes readable when its process exits, so poll waits for the peer for at most 60
    // seconds. Without a pidfd, or with any result but 1, ended stays false and the peer is
    // killed.
    auto pidfd = system::pidfdOpen(pid);
    bool ended = false;
    if (pidfd) {
        pollfd exited { pidfd->get(), POLLIN, 0 };
        ended = ::poll(&exited, 1, 60'000) == 1;
    }
    if (!ended)
        ::kill(pid, SIGKILL);
    // The peer is reaped whether it ended or was killed, so no zombie stays behind.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class VulkanCrossProcessTest : public kestrow::testing::VulkanTest {
protected:
    void SetUp() override
    {
        VulkanTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it is
        // tested again here.
        if (IsSkipped() || HasFatalFailure())
            return;
        auto created = Surface::create(width, height);
        ASSERT_TRUE(created.has_value());
        surface = *created;
    }

    void releaseVulkanObjects() override { surface.reset(); }

    // Width and height that need both row and height padding.
    static constexpr uint32_t width = 333;
    static constexpr uint32_t height = 201;
    std::shared_ptr<Surface> surface;
};

TEST_F(VulkanCrossProcessTest, ARenderPassInOneProcessLeavesItsPixelsInTheSurfaceForAnother)
{
    // The peer exits with 0 only after its command buffer completed, so the surface can be read at
    // once.
    ASSERT_EQ(runPeer("draw", *surface, 41), 0);
    EXPECT_EQ(TestPattern::firstMismatch(*surface, 41), std::nullopt);

    // And this process's GPU reads the same pixels through an input texture.
    auto input = device->newVulkanTexture(kestrow::testing::inputDescriptor(width, height), surface);
    auto copySurface = *Surface::create(width, height);
    auto copy = device->newVulkanTexture(outputDescriptor(width, height), copySurface);
    ASSERT_NE(input, nullptr);
    ASSERT_NE(copy, nullptr);
    auto buffer = device->newVulkanCommandBuffer();
    ASSERT_TRUE(kestrow::testing::encodeCopy(*buffer, input, copy));
    ASSERT_EQ(commitAndWait(*buffer), CommandBufferStatus::completed);
    EXPECT_EQ(TestPattern::firstMismatch(*copySurface, 41), std::nullopt);
}

TEST_F(VulkanCrossProcessTest, AnInputTextureInAnotherProcessGivesThePublishersPixels)
{
    auto texture = device->newVulkanTexture(outputDescriptor(width, height), surface);
    ASSERT_NE(texture, nullptr);
    auto buffer = device->newVulkanCommandBuffer();
    ASSERT_TRUE(patternPass->encode(*buffer, texture, 12));
    // The peer is told nothing about this process's GPU work, so the drawing must be complete
    // before it starts.
    ASSERT_EQ(commitAndWait(*buffer), CommandBufferStatus::completed);

    EXPECT_EQ(runPeer("check", *surface, 12), 0);
    EXPECT_EQ(runPeer("check", *surface, 13), 2) << "the peer's check tells other pixels apart";
}

} // namespace
} // namespace kestrow::gpu
