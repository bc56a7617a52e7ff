#pragma once

// For test programs that play a sandboxed process: a user and pid namespace of its own, as a
// sandbox manager makes them. Call it while the process has a single thread; the next child it
// forks is pid 1 of the new pid namespace, and sees processes outside it as pid 0.

namespace kestrow::testing {

enum class InsideIds {
    root,      // the caller's user and group ids are 0 inside
    unchanged, // they keep their numbers inside
};

// False when namespaces cannot be made here (the caller should say so, and the test skip).
bool enterOwnUserAndPidNamespaces(InsideIds ids);

} // namespace kestrow::testing
