#pragma once

// Helpers for the tests of every layer: a temporary directory that removes itself, waiting for a
// condition that another thread or process makes true, the set of open descriptors of this
// process, and a fixture that fails a test which leaks descriptors.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/types.h>

namespace kestrow::testing {

class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// True once a Unix socket listens at path: bound and listening, so a connect cannot be refused.
// Read from /proc/net/unix without connecting, except for a path too long for an AF_UNIX address:
// that socket is probed with a connection, which its listener sees come and go at once.
bool isListening(const std::string& path);

// Polls condition until it holds or timeout passes; returns its last answer. For what has no
// notification to wait on (threads ending, a socket appearing, another process's effects).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The user ("nobody") that a test running as root gives its files to, and runs as the processes
// that need no privilege.
inline constexpr uid_t otherUser = 65534;

// Makes a file (or folder, or symbolic link) of a test's the user's rather than the system's.
// Tests may run as root (CI does), and where the code a process runs is judged, a file of root's
// is the system's: as root, the file goes to otherUser; otherwise it is the user's already. False
// when it cannot be given away.
bool giveToAUser(const std::filesystem::path& path);

// A copy of file in folder, under the file's own name, given to a user as above (the test fails
// where it cannot be): code of the user's own, as a library an app bundles. A copy made before is
// kept and named again.
std::filesystem::path usersCopy(const std::filesystem::path& file, const std::filesystem::path& folder);

// The folder the system's C library was loaded from, as the loader named it (on a merged /usr,
// /lib/<triplet>: through the system's own symbolic link): a folder of the system's libraries.
std::filesystem::path systemLibraryFolder();

// "ASAN_OPTIONS=..." for the environment of a program of ours that a test starts with LD_PRELOAD:
// an AddressSanitizer build's program refuses to start unless its runtime is the first library
// loaded, and this tells it not to mind. The options this process runs with are kept.
std::string sanitizerOptionsAllowingPreloads();

// The descriptors open in this process right now, read from /proc/self/fd.
std::set<int> openFileDescriptors();

// Whether two descriptors refer to the same file (device and inode), as one passed to another
// process does to the one it was made from. False when either cannot be asked.
bool sameFile(int one, int other);

// Derive a fixture from this to fail any test that ends with more descriptors open than it began
// with. Descriptors that work on other threads is still closing are waited for (up to 10 s) before
// they count as leaked.
class FdLeakCheckedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::set<int> m_before;
};

} // namespace kestrow::testing
