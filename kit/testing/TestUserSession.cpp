/*
 * Lays out the directories and anchor first, so a filesystem error throws before either variable
 * changes.
 */
#include "kit/testing/TestUserSession.hpp"

#include <cstdlib>

namespace kestrow::testing {

TestUserSession::TestUserSession(const std::filesystem::path& trustAnchor)
{
    namespace fs = std::filesystem;
    fs::create_directory(runtimeDirectory());
    // create_directory leaves the mode to the umask, so owner-only access is set explicitly.
    fs::permissions(runtimeDirectory(), fs::perms::owner_all);
    fs::create_directories(root() / "config/kestrow/anchors");
    fs::copy_file(trustAnchor, root() / "config/kestrow/anchors/dev.pem");
    ::setenv("XDG_RUNTIME_DIR", runtimeDirectory().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
}

} // namespace kestrow::testing
