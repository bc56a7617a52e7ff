#pragma once

// The one question the IPC layer asks about a peer: does the process (pid, and a pidfd taken with
// its credentials) satisfy this requirement text? Any failure (a text that does not parse, a
// process that is gone or was replaced, an unsigned, damaged or untrusted program) is false.
// Thread-safe; uses ProcessVerifier::shared().

#include "platform/codesign/RequirementVerdict.hpp"

#include <stop_token>
#include <string_view>
#include <sys/types.h>

namespace kestrow::codesign {

bool processSatisfiesRequirement(pid_t pid, int pidfd, std::string_view requirementText);
// The same for a program file already opened (read with pread only), for a caller that opened a
// process's executable itself and made sure it was that process's. The signature's facts are
// judged first and the code hashed only for a program that meets them (ProcessVerifier::judgeFile);
// a requested stop gives up on the hash.
bool executableSatisfiesRequirement(int executable, std::string_view requirementText, std::stop_token stop = {});

// The same question, answered with the reason for a refusal (see RequirementVerdict.hpp): the
// requirement text that does not parse, the verification's failure (process gone, not signed,
// tampered, ...) or the clause that the program's signature does not meet. Costs the same as
// processSatisfiesRequirement when the answer is yes; the reason is built only for a no.
RequirementVerdict processRequirementVerdict(pid_t pid, int pidfd, std::string_view requirementText);
// The same for a program file already opened, as executableSatisfiesRequirement.
RequirementVerdict executableRequirementVerdict(int executable, std::string_view requirementText, std::stop_token stop = {});

} // namespace kestrow::codesign
