/*
 * Builds what the update tests need: signed archives, bundles as archive entries or as folders,
 * feeds that point to them, and a loop that stands in for the app's event loop. infoPlist()
 * supplies the property list for both forms of a bundle, so they carry the same keys. A typical
 * order is to write the archive, sign the finished file and put its address, length and signature
 * into a feed.
 */
#include "platform/update/testing/UpdateFixtures.hpp"

#include "platform/dispatch/MainQueue.hpp"

#include <archive.h>
#include <chrono>
#include <poll.h>
#include <archive_entry.h>
#include <fstream>
#include <memory>
#include <sodium.h>
#include <sstream>
#include <stdexcept>

namespace kestrow::update::testing {

namespace {

std::string base64(const unsigned char* bytes, size_t size)
{
    // The length includes the terminating NUL that libsodium writes, and the resize below removes
    // it: 3 bytes need 5 characters here and leave 4.
    std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

} // namespace

SigningKey SigningKey::generate()
{
    // sodium_init() returns 1 when the library is already initialised, so only a negative value is
    // a failure and repeated calls are fine.
    if (sodium_init() < 0)
        throw std::runtime_error("sodium_init");
    SigningKey key;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    key.secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(publicKey, key.secretKey.data());
    key.publicKeyBase64 = base64(publicKey, sizeof publicKey);
    return key;
}

// Signs the exact bytes on disk with a detached Ed25519 signature, so the file must be complete;
// any later change to it makes the signature invalid.
std::string SigningKey::signFile(const std::filesystem::path& file) const
{
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secretKey.data());
    return base64(signature, sizeof signature);
}

// Writes the entries in the order given and passes names and link targets on unchecked, so that a
// test can build archives an extractor must refuse.
void writeTarGz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries)
{
    // The unique_ptr frees the writer also when opening the file throws.
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_add_filter_gzip(writer.get());
    if (archive_write_open_filename(writer.get(), path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open_filename");
    for (const auto& item : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        archive_entry_set_perm(entry.get(), item.mode);
        switch (item.type) {
        case ArchiveEntry::Type::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // A tar header comes before the content and states its size, so the size has to be
            // known before the header is written.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
            break;
        case ArchiveEntry::Type::directory:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case ArchiveEntry::Type::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), item.linkTarget.c_str());
            break;
        case ArchiveEntry::Type::hardlink:
            // A hard link is a regular entry that names its target and carries no content.
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink(entry.get(), item.linkTarget.c_str());
            break;
        case ArchiveEntry::Type::fifo:
            archive_entry_set_filetype(entry.get(), AE_IFIFO);
            break;
        }
        archive_write_header(writer.get(), entry.get());
        // Only file entries have content to write; the others end with their header.
        if (item.type == ArchiveEntry::Type::file && !item.content.empty())
            archive_write_data(writer.get(), item.content.data(), item.content.size());
    }
    // Closing writes the end of the archive and of the gzip stream, so the file can be signed or
    // read as soon as this returns.
    archive_write_close(writer.get());
}

// Values are inserted as they are, without XML escaping, so callers pass text that is already
// valid there. An empty address or key leaves its entry out altogether.
std::string infoPlist(const std::string& build, const std::string& feedURL, const std::string& publicKey)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleExecutable</key><string>Kestrow</string>"
                       "<key>CFBundleVersion</key><string>" + build + "</string>";
    if (!feedURL.empty())
        text += "<key>KestrowUpdateFeedURL</key><string>" + feedURL + "</string>";
    if (!publicKey.empty())
        text += "<key>KestrowUpdatePublicKey</key><string>" + publicKey + "</string>";
    return text + "</dict></plist>\n";
}

// Folders come before what they contain. The program's set-user-ID bit in 04755 and the group and
// other write bits in 0666 are there for the extractor test, which expects 0755 and 0644 after
// unpacking.
std::vector<ArchiveEntry> bundleEntries(int64_t build, const std::string& feedURL, const std::string& publicKey)
{
    auto number = std::to_string(build);
    return {
        ArchiveEntry::directory("Kestrow.app/"),
        ArchiveEntry::directory("Kestrow.app/Contents/"),
        ArchiveEntry::file("Kestrow.app/Contents/Info.plist", infoPlist(number, feedURL, publicKey)),
        ArchiveEntry::directory("Kestrow.app/Contents/MacOS/"),
        ArchiveEntry::file("Kestrow.app/Contents/MacOS/Kestrow", "#!/bin/sh\necho " + number + "\n", 04755),
        ArchiveEntry::directory("Kestrow.app/Contents/Resources/"),
        ArchiveEntry::file("Kestrow.app/Contents/Resources/build.txt", number, 0666),
        ArchiveEntry::symlink("Kestrow.app/Contents/Resources/current", "build.txt"),
    };
}

// Unlike the archive entries, the folder has no symlink named current and no special mode bits.
void writeBundle(const std::filesystem::path& bundle, int64_t build, const std::string& feedURL, const std::string& publicKey)
{
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::filesystem::create_directories(bundle / "Contents/Resources");
    std::ofstream(bundle / "Contents/Info.plist") << infoPlist(std::to_string(build), feedURL, publicKey);
    std::ofstream(bundle / "Contents/MacOS/Kestrow") << "#!/bin/sh\necho " << build << "\n";
    // A stream creates the file without execute permission. The temporary stream above is closed
    // at the end of its statement, so the script is complete by now.
    std::filesystem::permissions(bundle / "Contents/MacOS/Kestrow", std::filesystem::perms(0755));
    std::ofstream(bundle / "Contents/Resources/build.txt") << build;
}

// Items keep the order given, and their values go in unescaped.
std::string appcast(const std::vector<FeedItem>& items)
{
    std::ostringstream text;
    text << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<rss version=\"2.0\" xmlns:kestrow=\"urn:kestrow:appcast:1\"><channel><title>Kestrow</title>\n";
    for (const auto& item : items) {
        text << "<item><title>Kestrow " << item.build << "</title><kestrow:build>" << item.build << "</kestrow:build>"
             << "<enclosure url=\"" << item.url << "\" length=\"" << item.length << "\" type=\"application/gzip\""
             << " kestrow:edSignature=\"" << item.signature << "\"/></item>\n";
    }
    text << "</channel></rss>\n";
    return text.str();
}

std::string fileURL(const std::filesystem::path& path)
{
    return "file://" + path.string();
}

// Must run on the thread that serves as the main one, since the queued callbacks run inside
// drainMain(). The condition is tested before the deadline, so one that already holds succeeds
// without waiting.
bool runMainUntil(const std::function<bool()>& done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // The wait ends after 50 ms even when nothing was queued, so that a condition which
        // changes without a main queue callback is noticed too.
        pollfd descriptor { dispatch::mainQueueEventFd(), POLLIN, 0 };
        ::poll(&descriptor, 1, 50);
        dispatch::drainMain();
    }
    return true;
}

} // namespace kestrow::update::testing
