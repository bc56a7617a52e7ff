#pragma once

#include "platform/system/Export.hpp"

// The running marker: an empty file in the app-group container on which the running service holds
// an exclusive POSIX record lock (lockf) for its whole life. The lock is the signal, not the file, so
// a marker left behind by a service that crashed reads as not running with no clean-up.
//
// No state and no instances; every call opens its own descriptor, and any thread may call. Record
// locks belong to the process, so only other processes see the lock: in the holder's own process a
// second markRunning succeeds and isRunning reads false.
//
// The container is also given to sandboxed clients of the group, so anything in it may have been
// planted: the marker is opened without following a symlink at its name (O_NOFOLLOW), only a regular
// file counts as a marker, and isRunning never waits on the open (a FIFO planted there would
// otherwise block the caller for good).

#include "platform/system/OwnedFd.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrow::BridgeServiceStatus {

// The marker of the service: <container>/<serviceBundleID>.running, where the container of group G
// is ${XDG_DATA_HOME:-$HOME/.local/share}/group-containers/G/. Like a platform's group-container
// lookup, it makes the container (mode 0700) when it is missing; the marker itself is not created.
// Absent when neither variable gives an absolute path, when the container cannot be made or is not a
// folder of ours, or when the group or the file name cannot name exactly one entry ("", ".", "..",
// or a '/' or NUL inside).
KESTROW_EXPORT std::optional<std::filesystem::path> fileURL(std::string_view appGroup, std::string_view serviceBundleID);

// Opens (creating it 0600 when missing, never truncating) and locks the marker without waiting. The
// returned descriptor holds the lock until it is closed; keep it for as long as the process should be
// seen as running. Absent when the file cannot be opened or another process holds the lock; no
// descriptor stays open then.
KESTROW_EXPORT std::optional<OwnedFd> markRunning(const std::filesystem::path& path);

// true: another process holds the lock. false: nobody does, or there is no marker (nothing is
// created). Absent (undetermined): the marker cannot be opened for another reason (a symlink or
// something other than a regular file at its name included) or the lock cannot be tested.
KESTROW_EXPORT std::optional<bool> isRunning(const std::filesystem::path& path);

} // namespace kestrow::BridgeServiceStatus
