#pragma once

// Unpacks a downloaded (and already verified) update archive into a staging folder. The archive
// must be a tar file, optionally gzip- or xz-compressed, whose entries all lie inside one top-level
// folder named like the installed bundle ("Kestrow.app/…").
//
// Even a signed archive is unpacked as if it were hostile: an absolute name, a ".." component, an
// entry outside the bundle's folder, a hard link, a device, FIFO or socket, a symbolic link whose
// target is absolute or leads out of the bundle's folder, more than maxEntries entries or more than
// maxBytes of content fail the whole extraction. Nothing is written through a symbolic link, no
// set-user-ID, set-group-ID or group/other-writable mode survives, and the owner is never set.
// Whatever was unpacked before a failure stays in the staging folder for the caller to remove.
// Blocking; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kestrow::update {

struct ExtractionLimits {
    uint64_t maxBytes = 2ull * 1024 * 1024 * 1024;
    uint64_t maxEntries = 100000;
};

// Returns stagingDirectory/bundleName. stagingDirectory must exist and be empty.
std::expected<std::filesystem::path, std::string> extractBundleArchive(int archiveFd,
    const std::filesystem::path& stagingDirectory, const std::string& bundleName, ExtractionLimits limits = {});

} // namespace kestrow::update
