/*
 * Builds and parses the file names used in the directory, and opens or lists the directory for its
 * callers. Each parser accepts only the form its matching builder produces for a valid UUID, so
 * stray files are passed over. Publishing order rests on the number in front of an entry's name,
 * whose largest present value is found by listing and parsing all names.
 */
#include "platform/framesharing/DirectoryLayout.hpp"

#include "platform/framesharing/ServerUuid.hpp"
#include "platform/system/System.hpp"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <memory>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace kestrow::framesharing::layout {

namespace {

// Enough for the largest 64-bit value, 18446744073709551615, so a padded number always fills the
// field exactly.
constexpr size_t sequenceDigits = 20;
constexpr std::string_view socketSuffix = ".socket";
constexpr std::string_view temporarySuffix = ".tmp";

} // namespace

std::string entryName(uint64_t sequence, std::string_view uuid)
{
    // One extra byte holds the terminating null. Sequence 7 becomes nineteen zeros and a 7, then a
    // dash and the UUID.
    char digits[sequenceDigits + 1];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(sequence));
    return std::string(digits) + "-" + std::string(uuid);
}

std::optional<EntryName> parseEntryName(std::string_view name)
{
    // 20 digits, a dash and a 36-character UUID make 57 characters; checking the size first keeps
    // the index and the substrings in range.
    if (name.size() != sequenceDigits + 1 + 36 || name[sequenceDigits] != '-')
        return std::nullopt;
    auto digits = name.substr(0, sequenceDigits);
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    uint64_t sequence = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
    // Twenty digits can still overflow: 99999999999999999999 passes the digit check but is
    // rejected here as out of range.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    auto uuid = name.substr(sequenceDigits + 1);
    if (!isServerUuid(uuid))
        return std::nullopt;
    return EntryName { sequence, std::string(uuid) };
}

std::string socketName(std::string_view uuid)
{
    return std::string(uuid) + std::string(socketSuffix);
}

std::optional<std::string> parseSocketName(std::string_view name)
{
    if (!name.ends_with(socketSuffix))
        return std::nullopt;
    auto uuid = name.substr(0, name.size() - socketSuffix.size());
    if (!isServerUuid(uuid))
        return std::nullopt;
    return std::string(uuid);
}

std::string temporaryName(std::string_view uuid)
{
    std::string name(1, '.');
    name.append(uuid).append(temporarySuffix);
    return name;
}

bool isTemporaryName(std::string_view name)
{
    // 1 + 36 + 4 = 41 characters. The size test comes first, so front() and substr() never meet a
    // shorter name.
    return name.size() == 1 + 36 + temporarySuffix.size() && name.front() == '.' && name.ends_with(temporarySuffix)
        && isServerUuid(name.substr(1, 36));
}

std::expected<std::string, Error> location()
{
    auto runtime = system::runtimeDirectory();
    if (!runtime)
        return std::unexpected(runtime.error());
    auto path = *runtime + "/" + std::string(folderName);
    auto made = system::ensurePrivateDirectory(path, 0700);
    if (!made)
        return std::unexpected(made.error());
    return path;
}

std::string socketPath(const std::string& directory, std::string_view uuid)
{
    return directory + "/" + socketName(uuid);
}

std::expected<system::LocalSocketAddress, Error> socketAddress(const std::string& directory, std::string_view uuid)
{
    return system::LocalSocketAddress::inDirectory(directory, socketName(uuid));
}

std::expected<std::vector<std::string>, Error> names(int directoryFd)
{
    // fdopendir takes over the descriptor it is given, so it gets a duplicate.
    auto duplicate = system::dup(directoryFd);
    if (!duplicate)
        return std::unexpected(duplicate.error());
    // The stream owns the duplicate only if fdopendir succeeds, so it is released after the null
    // check. Both descriptors share one read position, which is why the stream is rewound:
    // otherwise a second listing through directoryFd could start at the end and find nothing.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(duplicate->get()), ::closedir);
    if (!dir)
        return std::unexpected(Error::fromErrno("fdopendir"));
    (void)duplicate->release();
    ::rewinddir(dir.get());
    std::vector<std::string> found;
    while (auto* entry = ::readdir(dir.get())) {
        // The view points into readdir's own storage, so the name is copied into the vector before
        // the next call.
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            found.emplace_back(name);
    }
    return found;
}

std::expected<uint64_t, Error> largestSequence(int directoryFd)
{
    auto all = names(directoryFd);
    if (!all)
        return std::unexpected(all.error());
    // Names that do not parse as entries are ignored; entries numbered 3 and 7 give 7.
    uint64_t largest = 0;
    for (const auto& name : *all)
        if (auto parsed = parseEntryName(name))
            largest = std::max(largest, parsed->sequence);
    return largest;
}

std::expected<OwnedFd, Error> openLock(int directoryFd)
{
    // Without O_EXCL an existing file is simply opened, while a symbolic link under this name
    // fails. No lock is taken here; that is left to the caller.
    return system::openat(directoryFd, std::string(lockName), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
}

} // namespace kestrow::framesharing::layout
