/*
 * Runs blocking libcurl transfers into a string or a file descriptor under a byte limit.
 * downloadText() and downloadToFile() each fill a Transfer and hand it to perform(), which sets up
 * a handle of its own and has libcurl pass each chunk to receive(). The Transfer carries the limit
 * and the destination in, and the byte count and write errno out, from which the reason for a stop
 * is told.
 */
#include "platform/update/Download.hpp"

#include "platform/system/System.hpp"

#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <span>

namespace kestrow::update {

namespace {

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Lives on the caller's stack for the whole blocking call, so its pointers stay valid. The body
// goes to text when that is set and to fd otherwise.
struct Transfer {
    uint64_t maxBytes = 0;
    uint64_t received = 0;
    uint64_t expected = 0;
    std::string* text = nullptr;
    int fd = -1;
    int writeError = 0;
    const DownloadProgress* progress = nullptr;
};

size_t receive(char* data, size_t size, size_t count, void* context)
{
    auto& transfer = *static_cast<Transfer*>(context);
    size_t bytes = size * count;
    // Checked before anything is stored, so the destination never gets more than maxBytes. With a
    // limit of 100 and 90 received, a chunk of 10 passes and one of 11 ends the transfer.
    if (transfer.received + bytes > transfer.maxBytes)
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    if (transfer.text) {
        transfer.text->append(data, bytes);
    } else if (auto written = system::writeAll(transfer.fd, std::as_bytes(std::span(data, bytes))); !written) {
        transfer.writeError = written.error().code;
        return 0;
    }
    transfer.received += bytes;
    if (transfer.progress && *transfer.progress)
        (*transfer.progress)(transfer.received, transfer.expected);
    return bytes;
}

std::expected<void, std::string> perform(const std::string& url, Transfer& transfer)
{
    static std::once_flag initialised;
    // However many threads start their first download together, libcurl is initialised once,
    // before any handle is made.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl)
        return std::unexpected("The download could not be prepared.");
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https,file");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    // Turns an HTTP status of 400 or above into an error; otherwise the server's error page would
    // arrive as the body.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its timeouts, which does not go with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
    // Stops a transfer early when the announced size is too large; receive() still guards bodies
    // that announce none.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.maxBytes));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    CURLcode result = curl_easy_perform(handle);
    // receive() gives the same curl error for both of its refusals. A writeError of 0 means the
    // limit was hit; a failed write falls through to the general message below.
    if (result == CURLE_WRITE_ERROR && transfer.writeError == 0)
        return std::unexpected("The download is larger than expected.");
    if (result == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected("The download is larger than expected.");
    if (result != CURLE_OK)
        return std::unexpected(std::string("The download failed: ") + curl_easy_strerror(result) + ".");
    return {};
}

} // namespace

std::expected<std::string, std::string> downloadText(const std::string& url, uint64_t maxBytes)
{
    std::string text;
    Transfer transfer;
    transfer.maxBytes = maxBytes;
    transfer.text = &text;
    if (auto done = perform(url, transfer); !done)
        return std::unexpected(done.error());
    return text;
}

std::expected<void, DownloadError> downloadToFile(const std::string& url, int fd, uint64_t expectedBytes,
    const DownloadProgress& progress)
{
    Transfer transfer;
    // The limit equals the expected size, so a longer body fails in receive() and a shorter one at
    // the comparison after the transfer. On failure, what was written so far stays in the file.
    transfer.maxBytes = expectedBytes;
    transfer.expected = expectedBytes;
    transfer.fd = fd;
    transfer.progress = &progress;
    if (auto done = perform(url, transfer); !done)
        return std::unexpected(DownloadError { done.error(), transfer.writeError });
    if (transfer.received != expectedBytes)
        return std::unexpected(DownloadError { "The download is shorter than the update feed says." });
    return {};
}

} // namespace kestrow::update
