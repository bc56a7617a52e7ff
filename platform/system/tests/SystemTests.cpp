/*
 * Exercises descriptor ownership, error reporting, the private and runtime directory rules and
 * Unix socket addresses against the real kernel and file system. Tests that mainly handle
 * descriptors use the leak-checking fixture, so a descriptor left open fails them even when their
 * own expectations hold. Files are made in temporary directories, and the runtime directory test
 * also changes the process environment, which it puts back at its end.
 */
#include "platform/system/LocalSocketAddress.hpp"
#include "platform/system/OwnedFd.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unistd.h>

using namespace kestrow;
using kestrow::testing::FdLeakCheckedTest;
using kestrow::testing::TemporaryDirectory;

class OwnedFdTest : public FdLeakCheckedTest {};

TEST_F(OwnedFdTest, ClosesOnDestructionAndMovesOwnershipOnce)
{
    // Keeps the bare number, since the descriptor has to be looked up after its owner is gone.
    int raw = -1;
    {
        auto fd = system::eventfd(0, 0);
        ASSERT_TRUE(fd);
        raw = fd->get();
        OwnedFd moved = std::move(*fd);
        EXPECT_FALSE(fd->valid());
        EXPECT_EQ(moved.get(), raw);
        EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    }
    // F_GETFD fails on a closed descriptor. Nothing may be opened between the scope's end and this
    // check, because the kernel hands out the lowest free number again.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST_F(OwnedFdTest, NewDescriptorsAreCloseOnExec)
{
    TemporaryDirectory dir;
    auto file = system::open((dir.path() / "f").string(), O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(file);
    auto pair = system::socketpair(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_TRUE(pair);
    auto copy = system::dup(file->get());
    ASSERT_TRUE(copy);
    for (int fd : {file->get(), pair->first.get(), pair->second.get(), copy->get()})
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
}

TEST(SystemTest, FailuresNameTheCall)
{
    auto missing = system::open("/nonexistent/kestrow", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().call, "open");
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_NE(missing.error().message().find("open: "), std::string::npos);
}

TEST(SystemTest, PrivateDirectoryRefusesASymlinkInItsPlace)
{
    TemporaryDirectory dir;
    auto real = dir.path() / "real";
    auto link = dir.path() / "link";
    std::filesystem::create_directory(real);
    std::filesystem::create_directory_symlink(real, link);

    EXPECT_TRUE(system::ensurePrivateDirectory((dir.path() / "new").string(), 0700));
    EXPECT_EQ(std::filesystem::status(dir.path() / "new").permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(system::ensurePrivateDirectory(real.string(), 0700));
    // The link's target was accepted just above, so only the link itself can be the reason for the
    // refusal.
    auto refused = system::ensurePrivateDirectory(link.string(), 0700);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ENOTDIR);
}

// Without XDG_RUNTIME_DIR (su, cron, ssh without a login session), the session's runtime directory
// is still the login manager's /run/user/<uid>, which the user manager's %t names and where a
// socket unit listens; anything there that is not a private folder of ours is not taken for it.
TEST(SystemTest, TheSessionRuntimeDirectoryWithoutTheVariableIsTheUsersPrivateFolderUnderRunUser)
{
    TemporaryDirectory root;
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    // Copied into a string because the pointer from getenv may not outlive the setenv and unsetenv
    // calls below.
    std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    auto own = root.path() / std::to_string(::geteuid());

    ::setenv("XDG_RUNTIME_DIR", "/somewhere/else", 1);
    // The variable wins as it stands, even though no such directory was made.
    EXPECT_EQ(system::sessionRuntimeDirectory(root.path().string()), "/somewhere/else");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(system::sessionRuntimeDirectory(root.path().string()), std::nullopt) << "none made";
    std::filesystem::create_directory(own);
    // Mode 0750: the right owner, but group access is enough to rule the directory out.
    std::filesystem::permissions(own, std::filesystem::perms::owner_all | std::filesystem::perms::group_read
            | std::filesystem::perms::group_exec);
    EXPECT_EQ(system::sessionRuntimeDirectory(root.path().string()), std::nullopt) << "readable by the group";
    std::filesystem::permissions(own, std::filesystem::perms::owner_all);
    EXPECT_EQ(system::sessionRuntimeDirectory(root.path().string()), own.string());
    std::filesystem::remove(own);
    // The link leads to the temporary root, which mkdtemp made ours with mode 0700, so a check
    // that followed links would accept it.
    std::filesystem::create_directory_symlink(root.path(), own);
    EXPECT_EQ(system::sessionRuntimeDirectory(root.path().string()), std::nullopt) << "a link";

    if (saved)
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
}

class LocalSocketAddressTest : public FdLeakCheckedTest {};

// A socket under a directory of any path length can be bound and connected to, and is the file at
// its path; a name that is not one path component is refused.
TEST_F(LocalSocketAddressTest, ReachesASocketUnderADirectoryOfAnyLength)
{
    TemporaryDirectory root;
    // On Linux sun_path holds 108 bytes, so the second length is 100: with "/socket" and the
    // terminating null it fills the address exactly. The two larger lengths cannot fit.
    for (size_t length : { size_t(20), sizeof(sockaddr_un::sun_path) - 8, size_t(150), size_t(1000) }) {
        // The name pads the path to the wanted length: under a root of 24 characters, 150 takes
        // 125 letters after the slash. Where the root is already too long, as for 20, a single
        // letter keeps the subtraction from wrapping around.
        auto directory = root.path() / std::string(length > root.path().string().size() + 1 ? length - root.path().string().size() - 1 : 1, 'd');
        // With a root of 24 characters and a length of 1000, slashes go in at 224, 424, 624 and
        // 824, leaving components of at most 199 characters, below the usual limit of 255.
        std::string path = directory.string();
        // Beyond one component's limit, the directory is nested.
        for (auto at = root.path().string().size() + 200; at < path.size(); at += 200)
            path[at] = '/';
        std::filesystem::create_directories(path);
        auto listener = system::socket(AF_UNIX, SOCK_STREAM, 0);
        auto peer = system::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_TRUE(listener && peer);
        auto bindAddress = system::LocalSocketAddress::inDirectory(path, "socket");
        ASSERT_TRUE(bindAddress) << path.size();
        ASSERT_TRUE(bindAddress->bind(listener->get())) << path.size();
        ASSERT_EQ(::listen(listener->get(), 1), 0);
        EXPECT_TRUE(std::filesystem::is_socket(path + "/socket")) << path.size();
        auto connectAddress = system::LocalSocketAddress::inDirectory(path, "socket");
        ASSERT_TRUE(connectAddress);
        // Nobody accepts, yet the connect completes, because the connection waits in the
        // listener's backlog.
        EXPECT_TRUE(connectAddress->connect(peer->get())) << path.size();
    }
    // The directory exists, so each refusal is down to the name.
    for (std::string_view name : { "", ".", "..", "a/b" })
        EXPECT_FALSE(system::LocalSocketAddress::inDirectory(root.path().string(), name)) << name;
}
