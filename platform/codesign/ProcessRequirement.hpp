#pragma once

// The one question the IPC layer asks about a peer: does the process (pid, and a pidfd taken with
// its credentials) satisfy this requirement text? Any failure (a text that does not parse, a
// process that is gone or was replaced, an unsigned, damaged or untrusted program) is false.
// Thread-safe; uses ProcessVerifier::shared().

#include <string_view>
#include <sys/types.h>

namespace kestrow::codesign {

bool processSatisfiesRequirement(pid_t pid, int pidfd, std::string_view requirementText);
// The same for a program file already opened (read with pread only), for a caller that opened a
// process's executable itself and made sure it was that process's.
bool executableSatisfiesRequirement(int executable, std::string_view requirementText);

} // namespace kestrow::codesign
