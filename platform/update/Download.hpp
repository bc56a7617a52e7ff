#pragma once

// Downloads with libcurl, for the feed and the archives. Only https and file URLs are fetched, and
// redirects may lead to https only. Sizes are bounded: a body above maxBytes ends the transfer. A
// transfer that stalls (under one byte a second for a minute) fails. Blocking; call on a worker
// thread, never the main thread. Any number of threads may download at once.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace kestrow::update {

// (bytes so far, bytes expected or 0 when unknown); called on the downloading thread.
using DownloadProgress = std::function<void(uint64_t, uint64_t)>;

// The body as text; fails with a sentence for the user.
std::expected<std::string, std::string> downloadText(const std::string& url, uint64_t maxBytes);

// Why a download to a file failed: a sentence for the user, and the errno of a failed write to the
// file (0 when the write was not what failed), which the caller, who knows where the file lies,
// turns into the cause.
struct DownloadError {
    std::string message;
    int writeError = 0;
};

// Writes the body to fd (a new, empty file). The body must be exactly expectedBytes long.
std::expected<void, DownloadError> downloadToFile(const std::string& url, int fd, uint64_t expectedBytes,
    const DownloadProgress& progress);

} // namespace kestrow::update
