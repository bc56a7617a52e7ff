#pragma once

// Why the service may have refused this program, in words that a developer on Linux knows: what a
// refused client says with KESTROW_DEBUG=1.
//
// The service checks a client's program against the client requirement before it answers
// anything, and a client it refuses is only hung up on: the service's reason stays in the
// service. So the client makes the same check of its own program (thisProgram: /proc/self/exe
// against the requirement, with the trust anchors this process sees), and sentence() turns the
// verdict's facts into what fails and what fixes it: no signature, code changed after signing, a
// chain to a root that is not trusted (and which anchor folders were read), another team, a
// missing app group. It is the likely reason, not the service's word: the service may see other
// anchors (a sandboxed application reads other anchor folders than the service) or judge another
// program, which the sentence says when this program passes its own check.
//
// A program that passes is then judged for the code it runs besides (the libraries it has loaded,
// LD_PRELOAD and the like, a debugger: codesign/ProcessCode.hpp), as the service judges a
// client; what that finds is a finding, which sentence() words along with the verdict.
//
// sentence() is a pure function of the facts. thisProgram() does the file and signature work
// (hashing the program the first time in a process, a cached check afterwards, and reading the
// anchor folders), so call it on a thread that may take that long: never a connection's, which
// may run with real-time priority. Both may be called from any thread.

#include "platform/codesign/RequirementVerdict.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::RefusalExplanation {

// A folder that this process reads trust anchors from, as it found it.
struct AnchorFolder {
    enum class State {
        absent,
        ignored, // not used: group or world writable, or owned by another user than root or us
        read,
    };
    std::filesystem::path path;
    State state = State::absent;
    size_t anchors = 0; // read from it
};

struct Facts {
    std::string program;                     // the program's path, for the reader
    codesign::RequirementVerdict verdict;    // the program against the client requirement
    std::vector<AnchorFolder> anchorFolders; // in the order they are read
    // What other checks of the code this process runs found that the service may refuse, each a
    // clause of a sentence ("LD_PRELOAD loads /tmp/x.so, which is not signed").
    std::vector<std::string> findings;
};

// This process's program and anchor folders, against the client requirement.
Facts thisProgram(std::string_view clientRequirement);

// Why the service likely refused the program, and what to do about it: one line, without the
// requirement language's terms.
std::string sentence(const Facts& facts);

} // namespace kestrow::RefusalExplanation
