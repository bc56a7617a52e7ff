#pragma once

// Starting another program: the one way the platform layers and the service run a program.
//
// The program is a file name, either in an absolute directory or looked up on PATH (no directory).
// The name must be one path component: not empty, not "." or "..", no "/" and no NUL; the
// directory must be absolute and free of NUL; no argument may hold a NUL (it would cut the argument
// short without a word). Anything else is refused (EINVAL) before a process is made, so a name read
// from a file can never reach outside its directory. argv[0] is the name, the arguments follow,
// the environment is the caller's. No shell is involved.
//
// The program starts with standard input, output and error on /dev/null, no other descriptor of
// the caller (inherited ones that are not close-on-exec included), default signal dispositions and
// no blocked signals.
//   SpawnMode::waitForExit  the call returns once the program has ended, with its wait status.
//   SpawnMode::detached     the program runs in a session of its own and is never the caller's
//                           child: it is started through a short-lived intermediate process that
//                           the call reaps, so nothing is left to reap and no zombie remains. The
//                           call returns once the program has been executed, without waiting for it.
// In both modes a program that cannot be executed (missing, not executable) fails with the errno of
// the exec; a program that runs and fails is a wait status (waited) or not observed (detached).
//
// Any thread. Made for multi-threaded callers: between fork and exec the children make only
// async-signal-safe calls, and every descriptor this makes is close-on-exec.

#include "platform/system/Error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::system {

struct Program {
    std::filesystem::path directory; // absolute; empty: the name is looked up on PATH
    std::string name;
};

enum class SpawnMode { waitForExit, detached };

// The wait status (as waitpid gives it) of a waited program; none for a detached one.
std::expected<std::optional<int>, Error> spawn(const Program& program, const std::vector<std::string>& arguments,
    SpawnMode mode);

// True when name is one path component other than "." and ".." (what a program's name must be).
bool isSafeFileName(std::string_view name);

} // namespace kestrow::system
