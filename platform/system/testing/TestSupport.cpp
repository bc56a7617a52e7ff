#include "platform/system/testing/TestSupport.hpp"

#include "platform/system/LocalSocketAddress.hpp"
#include "platform/system/System.hpp"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kestrow::testing {

TemporaryDirectory::TemporaryDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrow-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Short naps first for what is about to happen, longer ones for what takes a while (a service
    // starting under valgrind), so that a long wait does not spin.
    auto nap = std::chrono::milliseconds(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(nap);
        nap = std::min(nap * 2, std::chrono::milliseconds(16));
    }
    return true;
}

bool giveToAUser(const std::filesystem::path& path)
{
    return ::geteuid() != 0 || ::lchown(path.c_str(), otherUser, otherUser) == 0;
}

std::filesystem::path usersCopy(const std::filesystem::path& file, const std::filesystem::path& folder)
{
    auto copy = folder / file.filename();
    if (!std::filesystem::exists(copy)) {
        std::filesystem::copy_file(file, copy);
        EXPECT_TRUE(giveToAUser(copy)) << copy;
    }
    return copy;
}

std::string sanitizerOptionsAllowingPreloads()
{
    const char* options = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (options && *options ? options + std::string(":") : "") + "verify_asan_link_order=0";
}

std::filesystem::path systemLibraryFolder()
{
    Dl_info info {};
    if (::dladdr(reinterpret_cast<void*>(&::getpid), &info) == 0 || !info.dli_fname)
        return "/usr/lib";
    return std::filesystem::path(info.dli_fname).parent_path();
}

std::set<int> openFileDescriptors()
{
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return fds;
    int own = ::dirfd(dir);
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        if (fd != own)
            fds.insert(fd);
    }
    ::closedir(dir);
    return fds;
}

bool sameFile(int one, int other)
{
    auto first = system::fstat(one);
    auto second = system::fstat(other);
    return first && second && first->st_dev == second->st_dev && first->st_ino == second->st_ino;
}

void FdLeakCheckedTest::SetUp()
{
    m_before = openFileDescriptors();
}

void FdLeakCheckedTest::TearDown()
{
    // Some descriptors are closed by work that finishes on its own after the test's last step (a
    // peer's signature check returning on a global queue, a connection's queue thread ending), so
    // the count is awaited; a real leak still fails, once the wait is over.
    std::set<int> leaked;
    eventually(
        [&] {
            leaked.clear();
            for (int fd : openFileDescriptors())
                if (!m_before.contains(fd))
                    leaked.insert(fd);
            return leaked.empty();
        },
        std::chrono::seconds(10));
    std::string list;
    for (int fd : leaked) {
        char target[256] = {};
        auto link = "/proc/self/fd/" + std::to_string(fd);
        auto n = ::readlink(link.c_str(), target, sizeof target - 1);
        list += " " + std::to_string(fd) + "->" + (n > 0 ? std::string(target, n) : "?");
    }
    EXPECT_TRUE(leaked.empty()) << "leaked descriptors:" << list;
}

bool isListening(const std::string& path)
{
    // A socket bound through a descriptor of its directory (a path longer than an AF_UNIX address,
    // see LocalSocketAddress) is listed under its /proc name, so that one is asked directly.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        auto slash = path.rfind('/');
        auto address = system::LocalSocketAddress::inDirectory(path.substr(0, slash), path.substr(slash + 1));
        auto probe = system::socket(AF_UNIX, SOCK_STREAM, 0);
        return address && probe && address->connect(probe->get());
    }
    // /proc/net/unix lists every socket with its flags; __SO_ACCEPTCON (0x10000) marks a listener.
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string number, references, protocol, flags, type, state, inode, socketPath;
        fields >> number >> references >> protocol >> flags >> type >> state >> inode >> socketPath;
        if (socketPath == path && flags == "00010000")
            return true;
    }
    return false;
}

} // namespace kestrow::testing
