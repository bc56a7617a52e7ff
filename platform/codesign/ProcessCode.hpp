#pragma once

// Judges the code a process runs, not only its program file: a signed program loads only code
// signed for it or the system's own. Asked of a peer whose program has already passed its check.
//
// Through the process's /proc directory (opened while its pidfd said it was alive, so it is that
// process's), it refuses a process:
// - any thread of which is being traced (TracerPid): a debugger can change its code at will;
// - whose environment asks the dynamic loader to load code of its caller's choosing (LD_PRELOAD,
//   LD_AUDIT, LD_LIBRARY_PATH, GCONV_PATH): whatever that brings in runs before the program's own
//   code, and a folder to search goes on serving every later load. Such a variable may name only
//   the system's own files and folders (owned by root, writable by nobody else, inside the
//   process's root), reached only through folders and symbolic links that are the system's too,
//   so that nobody else can make the same text lead elsewhere later: a tool of the system's, such
//   as a memory checker, preloads its own libraries;
// - with an executable mapping of any file other than its signed program, a system file (owned by
//   root and writable by nobody else, on a file system that does not take its files' owners from
//   a server in user space) or a library signed by a trusted identity of the same team
//   as the program (the leaf certificate's subject OU), verified and cached as programs are. A
//   mapped file is opened by the path the process's maps give, inside the process's own root
//   (openat2 with RESOLVE_IN_ROOT, so a sandboxed peer's paths mean what they mean to it), and
//   must be the very file mapped (device and inode): a deleted or replaced file is refused.
// - with executable memory that is no file's, unless its program is entitled to it
//   (allowJitEntitlement, Entitlements.hpp): a just-in-time compiler, as a software Vulkan driver
//   has, makes such memory at run time, but so does code that was loaded from a file and moved
//   there, unmapping the file and wiping the variable that loaded it, to leave nothing behind
//   that the rest of the check reads. The kernel's [vdso], [vsyscall] and [uprobes] are allowed.
// A process whose /proc files cannot be read (it made itself non-dumpable, or /proc hides it) has
// code that cannot be inspected, and is refused.
//
// What is read is bounded (maps and environment), and the work is a few system calls per mapped
// file; a library is hashed only when it is signed for the team and the hash is not cached.
// Thread-safe and stateless, but for the shared verifier's cache.

#include "platform/codesign/CodeSignError.hpp"

#include <expected>
#include <stop_token>

namespace kestrow::codesign {

class ProcessVerifier;

struct ProcessCodeLimits {
    size_t mapsBytes = 8 * 1024 * 1024;
    size_t environmentBytes = 2 * 1024 * 1024;
};

// programFile: the process's program, already judged (its signature gives the team).
std::expected<void, CodeSignError> judgeProcessCode(int processDirectory, int programFile, ProcessVerifier& verifier,
    std::stop_token stop = {}, ProcessCodeLimits limits = {});

} // namespace kestrow::codesign
