#include "platform/codesign/ProcessCode.hpp"

#include "platform/codesign/ProcessVerifier.hpp"
#include "platform/system/System.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace kestrow::codesign {

namespace {

using Kind = CodeSignError::Kind;

std::unexpected<CodeSignError> foreign(std::string detail)
{
    return std::unexpected(CodeSignError::make(Kind::ForeignCode, std::move(detail)));
}

std::unexpected<CodeSignError> uninspectable(std::string_view what, const Error& error)
{
    return foreign("its " + std::string(what) + " cannot be read (" + error.message() + "), so its code cannot be inspected");
}

enum class IfGone {
    refuse, // the process's own files: it is alive (its pidfd says so), so a file gone is a fault
    skip,   // a thread's: it may end while it is read
};

// The whole of a /proc file, refused beyond limit bytes; nothing for a file that has gone, where
// that may be.
std::expected<std::optional<std::string>, CodeSignError> readProcFile(int processDirectory, const std::string& name,
    size_t limit, IfGone ifGone)
{
    auto failed = [&](const Error& error) -> std::expected<std::optional<std::string>, CodeSignError> {
        if (ifGone == IfGone::skip && (error.code == ENOENT || error.code == ESRCH))
            return std::nullopt;
        return uninspectable(name, error);
    };
    auto file = system::openat(processDirectory, name, O_RDONLY | O_CLOEXEC);
    if (!file)
        return failed(file.error());
    std::string text;
    std::array<char, 16384> chunk;
    for (;;) {
        auto length = system::read(file->get(), std::as_writable_bytes(std::span(chunk)));
        if (!length)
            return failed(length.error());
        if (*length == 0)
            return text;
        if (text.size() + *length > limit)
            return foreign("its " + name + " is larger than " + std::to_string(limit) + " bytes");
        text.append(chunk.data(), *length);
    }
}

// The whole of one of the process's own /proc files.
std::expected<std::string, CodeSignError> readProcessFile(int processDirectory, const std::string& name, size_t limit)
{
    auto text = readProcFile(processDirectory, name, limit, IfGone::refuse);
    if (!text)
        return std::unexpected(text.error());
    return std::move(**text);
}

// The tracer that a thread's status names ("TracerPid:\t<pid>", 0 for none).
std::expected<long, CodeSignError> tracerIn(std::string_view status)
{
    size_t at = status.find("\nTracerPid:");
    if (at == std::string_view::npos)
        return foreign("its status does not say whether it is traced");
    std::string_view rest = status.substr(at + 11);
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' '))
        rest.remove_prefix(1);
    long tracer = -1;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), tracer);
    if (error != std::errc() || end == rest.data())
        return foreign("its status does not say whether it is traced");
    return tracer;
}

// A tracer of any thread controls the whole process, so every thread's is read.
std::expected<void, CodeSignError> judgeTracers(int processDirectory)
{
    constexpr size_t maximumThreads = 16384;
    auto tasks = system::openat(processDirectory, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!tasks)
        return uninspectable("threads", tasks.error());
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::fdopendir(tasks->get()), &::closedir);
    if (!directory)
        return uninspectable("threads", Error::fromErrno("fdopendir"));
    static_cast<void>(tasks->release()); // the directory stream owns it now
    size_t threads = 0;
    while (dirent* entry = ::readdir(directory.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        if (++threads > maximumThreads)
            return foreign("it has more than " + std::to_string(maximumThreads) + " threads");
        auto status = readProcFile(processDirectory, "task/" + std::string(entry->d_name) + "/status", 64 * 1024, IfGone::skip);
        if (!status)
            return std::unexpected(status.error());
        if (!*status)
            continue; // ended meanwhile: nobody traces it any more
        auto tracer = tracerIn(**status);
        if (!tracer)
            return std::unexpected(tracer.error());
        if (*tracer != 0)
            return foreign("its thread " + std::string(entry->d_name) + " is being traced by process " + std::to_string(*tracer)
                + ", which can change its code");
    }
    return {};
}

// Opens path inside root as the process itself resolves it (openat2 with RESOLVE_IN_ROOT). Where
// openat2 is missing (an emulator such as valgrind runs us), absolute symbolic links on the way
// resolve in our root instead: good enough only because the file found is then checked to be the
// very one mapped.
std::expected<OwnedFd, Error> openInRoot(int root, const std::string& path)
{
    open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(system::retryOnEintr([&] { return ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how); }));
    if (fd >= 0)
        return OwnedFd(fd);
    if (errno == ENOSYS && !path.empty() && path.front() == '/')
        return system::openat(root, path.substr(1), O_PATH | O_CLOEXEC);
    return std::unexpected(Error::fromErrno("openat2"));
}

// Whether the file open at fd (status being its fstat) is the system's: owned by root, writable by
// nobody else, and on a file system that does not take its owners from a server in user space
// (FUSE reports whatever owner its server says: a user's server can call its files root's).
bool isSystemFile(int fd, const struct stat& status)
{
    if (status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)))
        return false;
    struct statfs filesystem {};
    return ::fstatfs(fd, &filesystem) == 0 && filesystem.f_type != FUSE_SUPER_MAGIC;
}

bool sameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Puts the names of path, in order, before the names still to resolve; empty names and "." are
// left out.
void prependComponents(std::deque<std::string>& components, std::string_view path)
{
    std::vector<std::string> names;
    while (!path.empty()) {
        size_t end = path.find('/');
        auto name = path.substr(0, end);
        if (!name.empty() && name != ".")
            names.emplace_back(name);
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    }
    components.insert(components.begin(), names.begin(), names.end());
}

// Whether what path names inside root is the system's, and the way there too. The loader resolves
// the text again for every later load, so whatever lies on the way must stay as it is: every
// folder the path passes through (root included) and every symbolic link it follows belongs to
// root and is writable by nobody else. A folder or link of someone else's, even one that leads to
// the system's folder today, could lead elsewhere once the check has passed. The path is resolved
// one name at a time as the kernel would, inside root (an absolute link starts again at root, ".."
// at root stays there); a link on /proc is refused, since what it leads to is not its text
// (/proc/self is this process, not the one judged).
bool isSystemPath(int root, const std::string& path, bool directory)
{
    if (path.empty() || path.front() != '/' || path.find('$') != std::string::npos)
        return false; // relative (the working folder) or the loader's own substitutions
    auto rootStatus = system::fstat(root);
    auto current = system::dup(root);
    if (!rootStatus || !current || !isSystemFile(root, *rootStatus))
        return false;
    struct stat status = *rootStatus;
    std::deque<std::string> remaining;
    prependComponents(remaining, path);
    int linksLeft = 40; // as many as the kernel follows
    while (!remaining.empty()) {
        std::string name = std::move(remaining.front());
        remaining.pop_front();
        if (name == ".." && sameFile(status, *rootStatus))
            continue;
        if (!S_ISDIR(status.st_mode))
            return false;
        auto next = system::openat(current->get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        auto nextStatus = next ? system::fstat(next->get()) : std::unexpected(next.error());
        if (!nextStatus)
            return false;
        if (S_ISLNK(nextStatus->st_mode)) {
            struct statfs filesystem {};
            std::array<char, PATH_MAX> target;
            // A link's own mode says nothing (it is always rwx): its owner and its file system do.
            if (nextStatus->st_uid != 0 || --linksLeft < 0 || ::fstatfs(next->get(), &filesystem) < 0
                || filesystem.f_type == PROC_SUPER_MAGIC || filesystem.f_type == FUSE_SUPER_MAGIC)
                return false;
            ssize_t length = ::readlinkat(next->get(), "", target.data(), target.size());
            if (length <= 0 || static_cast<size_t>(length) >= target.size())
                return false;
            std::string_view text(target.data(), static_cast<size_t>(length));
            prependComponents(remaining, text);
            if (text.front() == '/') {
                current = system::dup(root);
                if (!current)
                    return false;
                status = *rootStatus;
            }
            continue;
        }
        if (!isSystemFile(next->get(), *nextStatus))
            return false;
        current = std::move(*next);
        status = *nextStatus;
    }
    return directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
}

// Variables that make the dynamic loader, or the C library on its behalf, load code from where
// they say: libraries (LD_PRELOAD, LD_AUDIT) or folders searched now and for every later load.
struct LoaderVariable {
    std::string_view name;
    std::string_view separators;
    bool namesFolders;
};
constexpr std::array loaderVariables { LoaderVariable { "LD_PRELOAD", ": ", false }, LoaderVariable { "LD_AUDIT", ":", false },
    LoaderVariable { "LD_LIBRARY_PATH", ":;", true }, LoaderVariable { "GCONV_PATH", ":", true } };

// A loader variable may name the system's own files only (a tool of the system's, such as a
// memory checker, preloads its own libraries); anything else injects code of the caller's choosing.
bool namesOnlySystemCode(int root, const LoaderVariable& variable, std::string_view value)
{
    while (true) {
        size_t end = value.find_first_of(variable.separators);
        auto entry = value.substr(0, end);
        if (!isSystemPath(root, std::string(entry), variable.namesFolders))
            return false;
        if (end == std::string_view::npos)
            return true;
        value.remove_prefix(end + 1);
    }
}

std::expected<void, CodeSignError> judgeEnvironment(int processDirectory, int root, size_t limit)
{
    auto environment = readProcessFile(processDirectory, "environ", limit);
    if (!environment)
        return std::unexpected(environment.error());
    std::string_view rest = *environment;
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        size_t equals = entry.find('=');
        if (equals == std::string_view::npos || equals + 1 == entry.size())
            continue; // no value: the loader ignores it
        for (const auto& variable : loaderVariables) {
            if (entry.substr(0, equals) == variable.name && !namesOnlySystemCode(root, variable, entry.substr(equals + 1)))
                return foreign("its environment sets " + std::string(variable.name)
                    + " to code that is not the system's, which the dynamic loader loads into it");
        }
    }
    return {};
}

struct Mapping {
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    auto operator<=>(const Mapping& other) const { return std::tie(device, inode) <=> std::tie(other.device, other.inode); }
    bool operator==(const Mapping& other) const { return device == other.device && inode == other.inode; }
};

// Splits off the next space-separated field of a maps line.
std::string_view field(std::string_view& line)
{
    size_t end = line.find(' ');
    auto value = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    return value;
}

template<typename Number>
bool parseNumber(std::string_view text, Number& value, int base)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The kernel writes a newline in a mapped file's name as \012; nothing else is escaped.
std::string unescapedPath(std::string_view path)
{
    std::string result;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path.substr(i, 4) == "\\012") {
            result += '\n';
            i += 3;
        } else {
            result += path[i];
        }
    }
    return result;
}

struct ExecutableMemory {
    std::set<Mapping> files; // one per file
    bool anonymous = false; // memory that is no file's (the kernel's own pages aside)
};

// The kernel's code that every process maps.
bool isKernelsCode(std::string_view name)
{
    return name == "[vdso]" || name == "[vsyscall]" || name == "[uprobes]";
}

std::expected<ExecutableMemory, CodeSignError> executableMemory(std::string_view maps)
{
    ExecutableMemory memory;
    auto& files = memory.files;
    while (!maps.empty()) {
        size_t end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        maps.remove_prefix(end == std::string_view::npos ? maps.size() : end + 1);
        if (line.empty())
            continue;
        field(line); // address range
        auto permissions = field(line);
        field(line); // offset
        auto device = field(line);
        auto inodeText = field(line);
        std::string_view path = line;
        if (permissions.size() != 4)
            return foreign("its memory map cannot be read");
        if (permissions[2] != 'x')
            continue;
        ino_t inode = 0;
        size_t colon = device.find(':');
        unsigned major = 0, minor = 0;
        if (!parseNumber(inodeText, inode, 10) || colon == std::string_view::npos
            || !parseNumber(device.substr(0, colon), major, 16) || !parseNumber(device.substr(colon + 1), minor, 16))
            return foreign("its memory map cannot be read");
        if (inode == 0) {
            memory.anonymous = memory.anonymous || !isKernelsCode(path);
            continue;
        }
        files.insert(Mapping { makedev(major, minor), inode, std::string(path) });
    }
    return memory;
}

std::expected<void, CodeSignError> judgeMappedFile(int root, const Mapping& mapping, const std::string& team,
    ProcessVerifier& verifier, std::stop_token stop)
{
    std::string path = unescapedPath(mapping.path);
    std::string shown = "\"" + path + "\"";
    if (path.empty() || path.front() != '/')
        return foreign("it runs code from a file it maps without a name (" + shown + ")");
    auto located = openInRoot(root, path);
    auto status = located ? system::fstat(located->get()) : std::unexpected(located.error());
    if (!status || !S_ISREG(status->st_mode) || status->st_dev != mapping.device || status->st_ino != mapping.inode)
        return foreign("it runs code from " + shown + ", which is no longer the file at that path (deleted or replaced since)");
    if (isSystemFile(located->get(), *status))
        return {};
    // Reopened through the located file itself, so that what is read is that very inode.
    auto readable = system::open("/proc/self/fd/" + std::to_string(located->get()), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (!readable)
        return foreign("it runs code from " + shown + ", which cannot be read here");
    auto signature = verifier.verifyFile(readable->get(), std::move(stop));
    if (!signature) {
        if (signature.error().kind == Kind::Cancelled)
            return std::unexpected(signature.error());
        return foreign("it runs code from " + shown + ", which is neither a system file nor signed ("
            + signature.error().message() + ")");
    }
    if (!(*signature)->chainTrusted)
        return foreign("it runs code from " + shown + ", whose signature is not trusted (" + (*signature)->untrustedReason + ")");
    if (team.empty() || (*signature)->leafSubjectOu.value_or(std::string()) != team)
        return foreign("it runs code from " + shown + ", signed for team \"" + (*signature)->leafSubjectOu.value_or(std::string())
            + "\" where its program is signed for team \"" + team + "\"");
    return {};
}

} // namespace

std::expected<void, CodeSignError> judgeProcessCode(int processDirectory, int programFile, ProcessVerifier& verifier,
    std::stop_token stop, ProcessCodeLimits limits)
{
    auto programStatus = system::fstat(programFile);
    if (!programStatus)
        return std::unexpected(CodeSignError::make(Kind::Io, programStatus.error().message()));
    auto program = verifier.verifyFile(programFile, stop);
    if (!program)
        return std::unexpected(program.error());
    std::string team = (*program)->leafSubjectOu.value_or(std::string());

    if (auto traced = judgeTracers(processDirectory); !traced)
        return traced;
    auto root = system::openat(processDirectory, "root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!root)
        return uninspectable("root directory", root.error());
    if (auto environment = judgeEnvironment(processDirectory, root->get(), limits.environmentBytes); !environment)
        return environment;
    auto maps = readProcessFile(processDirectory, "maps", limits.mapsBytes);
    if (!maps)
        return std::unexpected(maps.error());
    auto memory = executableMemory(*maps);
    if (!memory)
        return std::unexpected(memory.error());
    if (memory->anonymous && !(*program)->entitlements.grants(allowJitEntitlement))
        return foreign("it runs code from memory that is no file's, which only a program entitled to "
            + std::string(allowJitEntitlement) + " (a just-in-time compiler's) may: code loaded from a file and moved "
            "there would go unseen");
    Mapping programMapping { programStatus->st_dev, programStatus->st_ino, {} };
    if (!memory->files.contains(programMapping))
        return foreign("its program is not among the code it runs");
    for (const auto& mapping : memory->files) {
        if (mapping == programMapping)
            continue;
        if (stop.stop_requested())
            return std::unexpected(CodeSignError::make(Kind::Cancelled, "the check was stopped"));
        if (auto judged = judgeMappedFile(root->get(), mapping, team, verifier, stop); !judged)
            return judged;
    }
    return {};
}

} // namespace kestrow::codesign
