#include "platform/system/testing/TestSupport.hpp"

#include <cstdlib>
#include <dirent.h>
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

void FdLeakCheckedTest::SetUp()
{
    m_before = openFileDescriptors();
}

void FdLeakCheckedTest::TearDown()
{
    auto after = openFileDescriptors();
    std::set<int> leaked;
    for (int fd : after)
        if (!m_before.contains(fd))
            leaked.insert(fd);
    std::string list;
    for (int fd : leaked) {
        char target[256] = {};
        auto link = "/proc/self/fd/" + std::to_string(fd);
        auto n = ::readlink(link.c_str(), target, sizeof target - 1);
        list += " " + std::to_string(fd) + "->" + (n > 0 ? std::string(target, n) : "?");
    }
    EXPECT_TRUE(leaked.empty()) << "leaked descriptors:" << list;
}

} // namespace kestrow::testing
