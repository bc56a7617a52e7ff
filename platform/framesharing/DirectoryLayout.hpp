#pragma once

// How the directory is laid out on disk; shared by the lister (Directory) and the publisher
// (ServerEntry), used by nobody else.
//
//   <runtime directory>/kestrow-frame-servers/      0700, ours
//       .lock                       flocked exclusively while a server publishes itself
//       <sequence>-<uuid>           one entry per server: its description as JSON; the server holds
//                                   an exclusive flock on it for as long as it lives
//       <uuid>.socket               the server's listening socket (SOCK_SEQPACKET)
//       .<uuid>.tmp                 an entry being written, renamed to its final name when complete
//
// The sequence is a 20-digit decimal number, one more than the largest sequence present when the
// server published itself under .lock, so it orders the entries by appearance without any clock
// and is never shared by two entries. A process can only ever see complete entries (rename is
// atomic) and every complete entry is locked from before its name existed, so "lockable" means
// "its server is dead".

#include "platform/system/Error.hpp"
#include "platform/system/LocalSocketAddress.hpp"
#include "platform/system/OwnedFd.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::framesharing::layout {

inline constexpr std::string_view folderName = "kestrow-frame-servers";
inline constexpr std::string_view lockName = ".lock";

struct EntryName {
    uint64_t sequence = 0;
    std::string uuid;
};

std::string entryName(uint64_t sequence, std::string_view uuid);
// The parts of an entry's file name, or none when the name is not exactly that form.
std::optional<EntryName> parseEntryName(std::string_view name);

std::string socketName(std::string_view uuid);
// The UUID of a socket's file name, or none when it is not "<uuid>.socket".
std::optional<std::string> parseSocketName(std::string_view name);

std::string temporaryName(std::string_view uuid);
bool isTemporaryName(std::string_view name);

// The directory's path, made (0700) when missing and checked to be ours.
std::expected<std::string, Error> location();
// The socket path of the server with this UUID (which the caller has checked).
std::string socketPath(const std::string& directory, std::string_view uuid);
// Its AF_UNIX address, which reaches it however long the directory's path is (see
// system::LocalSocketAddress: it may hold a descriptor of the directory while it lives).
std::expected<system::LocalSocketAddress, Error> socketAddress(const std::string& directory, std::string_view uuid);

// Every name in the directory (without "." and ".."), read afresh.
std::expected<std::vector<std::string>, Error> names(int directoryFd);
// The largest sequence among the entries of the directory, 0 when there are none.
std::expected<uint64_t, Error> largestSequence(int directoryFd);

// Opens (creating when missing) the directory's .lock file relative to directoryFd.
std::expected<OwnedFd, Error> openLock(int directoryFd);

} // namespace kestrow::framesharing::layout
