/*
 * Lists the anchor folders with what each contributes, and adds a CA certificate to one of them.
 * Adding runs as a chain of checks that stops at the first failure: the certificate is read and
 * judged, the folder is made and checked, and the file is written under a temporary name and
 * renamed. The anchors are loaded from the folder before the write, to find a certificate that is
 * already there, and again after it, to prove that the new file counts. Helpers hand their errors
 * back as text, and the two commands turn them into exit statuses.
 */
#include "tools/kestrow-codesign/TrustCommands.hpp"

#include "platform/codesign/AnchorStore.hpp"
#include "platform/codesign/CertificateFacts.hpp"
#include "platform/codesign/OpenSslTypes.hpp"
#include "tools/kestrow-codesign/CommandLine.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow::codesigntool {

using namespace kestrow::codesign;

namespace {

const char* kindName(AnchorKind kind) { return kind == AnchorKind::Platform ? "platform" : "ordinary"; }

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Why a folder's anchors are not used, or empty when they are (or the folder is absent).
std::string folderProblem(const std::filesystem::path& folder)
{
    struct stat status {};
    // stat follows symbolic links, so a link is judged by the folder it points to.
    if (::stat(folder.c_str(), &status) != 0)
        return {};
    if (!S_ISDIR(status.st_mode))
        return "not a folder";
    if (!AnchorStore::isSafelyOwned(status))
        return "ignored: it must be owned by root or by you and not be group or world writable";
    return {};
}

// The first certificate of a PEM file.
std::expected<X509Ptr, std::string> readCertificate(const std::string& path)
{
    BioPtr file(BIO_new_file(path.c_str(), "rb"));
    if (!file)
        return std::unexpected("cannot read " + path);
    X509Ptr certificate(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    // OpenSSL keeps errors in a queue for the thread. A failed read leaves entries there, which a
    // later check could take for its own.
    ERR_clear_error();
    if (!certificate)
        return std::unexpected(path + " holds no PEM certificate");
    return certificate;
}

// Makes folder (and what leads to it) when absent.
std::expected<void, std::string> makeFolder(const std::filesystem::path& folder, mode_t mode)
{
    std::error_code error;
    // Missing parents get the default mode under the umask; only the last folder gets the
    // requested mode. Parents that already exist are no error.
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error)
        return std::unexpected("cannot create " + folder.parent_path().string() + ": " + error.message());
    // A folder that already exists is accepted but its mode is left alone, so created also decides
    // whether chmod runs. For a new one, a umask of 077 would turn 0755 into 0700, and chmod puts
    // back 0755.
    bool created = ::mkdir(folder.c_str(), mode) == 0;
    if (!created && errno != EEXIST)
        return std::unexpected(systemError("cannot create " + folder.string()));
    // mkdir applied the umask; the folder gets the mode the rules ask for.
    if (created && ::chmod(folder.c_str(), mode) != 0)
        return std::unexpected(systemError("cannot set the mode of " + folder.string()));
    // This also catches what EEXIST let through: a plain file of that name, or an existing folder
    // with the wrong owner or mode.
    if (auto problem = folderProblem(folder); !problem.empty())
        return std::unexpected(folder.string() + " is " + problem);
    return {};
}

// Writes the certificate as the file path: whole, mode 0644, then renamed into place.
std::expected<void, std::string> writeAnchor(X509* certificate, const std::filesystem::path& path)
{
    // The temporary file lies in the same folder because rename replaces a name in one step only
    // within a file system. For "a.pem" it is ".a.pem.new".
    auto temporary = path.parent_path() / ("." + path.filename().string() + ".new");
    // O_EXCL makes the open fail if the name exists, even as a symbolic link, so nothing already
    // there is written to.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return std::unexpected(systemError("cannot write " + temporary.string()));
    BioPtr output(BIO_new_fd(fd, BIO_CLOSE));
    // The steps stop at the first failure. fchmod undoes what the umask took from the mode given
    // to open, and the flush must come before fsync, which sees only what has left the BIO's
    // hands. Syncing before the rename keeps the final name from pointing to contents that are not
    // yet on disk.
    bool written = output && ::fchmod(fd, 0644) == 0 && PEM_write_bio_X509(output.get(), certificate) == 1
        && BIO_flush(output.get()) == 1 && ::fsync(fd) == 0;
    // Without a BIO nobody else owns fd; otherwise BIO_CLOSE closes it when output is reset.
    if (!output)
        ::close(fd);
    output.reset();
    ERR_clear_error();
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // The message is built before unlink, which could change errno.
        std::string message = systemError("cannot write " + path.string());
        ::unlink(temporary.c_str());
        return std::unexpected(message);
    }
    return {};
}

} // namespace

int listAnchors(const std::vector<std::string>& words)
{
    auto line = parseCommandLine(words, { {}, {}, 0 });
    if (!line)
        return line.error();
    auto directories = AnchorStore::platformDirectories();
    // One load covers all the folders; the loop below then picks out each folder's anchors by
    // their file's parent path.
    auto store = AnchorStore::load(directories);
    for (const auto& [folder, kind] : directories) {
        std::cout << folder.string() << " (" << kindName(kind) << " anchors)";
        if (!std::filesystem::exists(folder))
            std::cout << ": absent";
        else if (auto problem = folderProblem(folder); !problem.empty())
            std::cout << ": " << problem;
        std::cout << "\n";
        for (const auto& anchor : store->anchors()) {
            // Paths are compared as spelled, not resolved, so this relies on the anchors' files
            // keeping the folder's spelling from directories.
            if (anchor.file.parent_path() != folder)
                continue;
            std::cout << "  " << anchor.summary.subject << "\n"
                      << "    SHA-256: " << anchor.summary.sha256Fingerprint << "\n"
                      << "    file: " << anchor.file.string() << "\n";
        }
    }
    std::cout << "Ordinary anchors vouch for the team in a leaf's subject OU; only platform anchors vouch for\n"
                 "marker extensions. Files that are not self-signed CA certificates, or not owned safely, are ignored.\n";
    return exitSuccess;
}

// Succeeds without writing when the chosen folder already holds the certificate. It writes only
// after the arguments, the certificate, the user's rights and the folder have passed.
int trust(const std::vector<std::string>& words)
{
    auto line = parseCommandLine(words, { {}, { "user", "system" }, 1 });
    if (!line)
        return line.error();
    // Equal flags mean that both were given or neither was.
    if (line->flag("user") == line->flag("system"))
        return badUsage("trust needs exactly one of --user and --system");
    bool system = line->flag("system");

    // The certificate is judged before anything is written anywhere.
    const std::string& source = line->files.front();
    auto certificate = readCertificate(source);
    if (!certificate)
        return fail(certificate.error());
    if (!AnchorStore::isRootAuthority(certificate->get()))
        return fail(source + " is not a self-signed CA certificate, so it cannot be an anchor");

    std::filesystem::path folder = system ? AnchorStore::systemAnchorDirectory : AnchorStore::userDirectory();
    if (folder.empty())
        return fail("no home folder is known (set HOME or XDG_CONFIG_HOME)");
    // Checked before makeFolder, so that the user reads about sudo rather than a bare permission
    // error.
    if (system && ::geteuid() != 0)
        return fail("trusting a CA for every user writes to " + folder.string() + " and needs root (run it with sudo)");
    if (auto made = makeFolder(folder, system ? 0755 : 0700); !made)
        return fail(made.error());

    // In a colon-separated fingerprint the first 23 characters are 8 byte pairs and 7 colons,
    // which leaves 16 hex digits: "AB:CD:EF:01:23:45:67:89" gives "kestrow-abcdef0123456789.pem".
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    std::string fingerprint = summarize(certificate->get()).sha256Fingerprint;
    std::string compact;
    for (char c : fingerprint.substr(0, 23))
        if (c != ':')
            compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto destination = folder / ("kestrow-" + compact + ".pem");

    // Only the chosen folder is searched, so a CA trusted for the system can still be added for
    // the user. The search goes by certificate, not by destination name, so a copy under another
    // file name counts too.
    auto before = AnchorStore::load({ { folder, AnchorKind::Ordinary } });
    if (const auto* anchor = before->find(certificate->get())) {
        std::cout << "Already trusted: " << anchor->summary.subject << " (" << anchor->file.string() << ")\n";
        return exitSuccess;
    }
    if (auto written = writeAnchor(certificate->get(), destination); !written)
        return fail(written.error());
    // Read back as the verifiers will, so that a rule that still keeps it out is reported here.
    auto after = AnchorStore::load({ { folder, AnchorKind::Ordinary } });
    if (!after->find(certificate->get()))
        return fail("wrote " + destination.string() + ", but it is not used as an anchor; see kestrow-codesign anchors");
    std::cout << "Trusted for " << (system ? "every user of this machine" : "you") << ": "
              << summarize(certificate->get()).subject << "\n"
              << "  SHA-256: " << fingerprint << "\n"
              << "  file: " << destination.string() << "\n"
              << "Programs it signs now meet \"anchor apple generic\"; requirements match their team by the leaf's subject OU.\n"
              << "To stop trusting it, remove the file.\n";
    return exitSuccess;
}

} // namespace kestrow::codesigntool
