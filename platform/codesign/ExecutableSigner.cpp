/*
 * Signs an ELF file by building a new file from the code, the encoded CMS signature and a
 * fixed-size trailer, in that order, and renaming it over the original. sign() first finds where
 * the code ends and hashes it, then signs a record of the identifier, code length, hash and
 * entitlements. Only after that does it create a temporary file beside the target. A failure
 * before the rename leaves the target as it was, and the temporary file's destructor unlinks it.
 */
#include "platform/codesign/ExecutableSigner.hpp"

#include "platform/codesign/CodeHash.hpp"
#include "platform/codesign/OpenSslTypes.hpp"
#include "platform/codesign/SignatureTrailer.hpp"
#include "platform/codesign/SignedContent.hpp"
#include "platform/system/System.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/err.h>
#include <unistd.h>
#include <vector>

namespace kestrow::codesign {

namespace {

using Kind = CodeSignError::Kind;

std::unexpected<CodeSignError> ioFailure(const Error& error)
{
    return openSslFailure(Kind::Io, error.message());
}

// Bytes are compared as unsigned, so UTF-8 bytes such as 0xC3 pass; as a signed char they would be
// negative and count as control characters.
bool isValidIdentifier(std::string_view identifier)
{
    return !identifier.empty() && identifier.size() <= ExecutableSigner::maximumIdentifierLength
        && std::ranges::none_of(identifier, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The length of the code in a file: all of it, or what precedes an earlier signature.
std::expected<uint64_t, CodeSignError> codeLengthOf(int fd, uint64_t fileSize)
{
    // Too short to end in a trailer, so all of it is code. This also keeps the subtraction below
    // from wrapping.
    if (fileSize < SignatureTrailer::size)
        return fileSize;
    std::array<std::byte, SignatureTrailer::size> bytes {};
    if (auto read = system::preadAll(fd, bytes, static_cast<off_t>(fileSize - bytes.size())); !read)
        return ioFailure(read.error());
    auto trailer = SignatureTrailer::decode(bytes);
    // No trailer at the end means no earlier signature, so the whole file is code.
    if (!trailer)
        return fileSize;
    auto length = trailer->codeLength(fileSize);
    // A trailer that decodes but gives no usable length is refused, because counting it as code
    // would bury the damaged signature under the new one.
    if (!length)
        return openSslFailure(Kind::MalformedSignature, "the file ends in a damaged signature; strip it before signing");
    return *length;
}

} // namespace

std::expected<std::vector<std::byte>, CodeSignError> ExecutableSigner::signedData(const std::string& content, const SigningIdentity& identity)
{
    X509StackPtr certificates(sk_X509_new_null());
    for (const auto& certificate : identity.chain()) {
        if (!certificates || !sk_X509_push(certificates.get(), certificate.get()) || !X509_up_ref(certificate.get()))
            return openSslFailure(Kind::BadInput, "cannot collect the certificate chain");
    }
    BioPtr input(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_BINARY stops OpenSSL from rewriting line ends, which would alter the XML inside the
    // content. Without CMS_DETACHED the content itself is embedded in the result.
    CmsPtr cms(CMS_sign(identity.certificate(), identity.key(), certificates.get(), input.get(), CMS_BINARY));
    if (!cms)
        return openSslFailure(Kind::BadInput, "cannot sign with this identity");
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the output buffer, which is freed below once copied.
    int length = i2d_CMS_ContentInfo(cms.get(), &der);
    if (length <= 0)
        return openSslFailure(Kind::BadInput, "cannot encode the signature");
    std::vector<std::byte> bytes(reinterpret_cast<std::byte*>(der), reinterpret_cast<std::byte*>(der) + length);
    OPENSSL_free(der);
    if (bytes.size() > SignatureTrailer::maximumSignedDataSize)
        return openSslFailure(Kind::BadInput, "the signature would be too large (too many certificates or entitlements)");
    return bytes;
}

namespace {

// A file created beside the target that removes itself unless it was renamed into place.
class SiblingTemporaryFile {
public:
    static std::expected<SiblingTemporaryFile, CodeSignError> create(const std::filesystem::path& target)
    {
        // The file goes in the target's own folder because rename cannot cross file systems. For
        // /opt/app/bin/app the name is .app.signing- plus six characters that mkostemp fills in,
        // so the pattern then holds the real path.
        std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".signing-XXXXXX")).string();
        int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            return ioFailure(Error::fromErrno("mkostemp"));
        return SiblingTemporaryFile(OwnedFd(fd), std::move(pattern));
    }
    // The source's path is explicitly emptied, so only one of the two objects will unlink the
    // file.
    SiblingTemporaryFile(SiblingTemporaryFile&& other) noexcept
        : m_fd(std::move(other.m_fd)), m_path(std::exchange(other.m_path, {}))
    {
    }
    SiblingTemporaryFile& operator=(SiblingTemporaryFile&&) = delete;
    ~SiblingTemporaryFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }

    int fd() const { return m_fd.get(); }

    std::expected<void, CodeSignError> commit(const std::filesystem::path& target)
    {
        // The data must reach the disk before the name does, or a crash could leave the target's
        // name on an incomplete file.
        if (::fsync(m_fd.get()) < 0)
            return ioFailure(Error::fromErrno("fsync"));
        if (::rename(m_path.c_str(), target.c_str()) < 0)
            return ioFailure(Error::fromErrno("rename"));
        // The temporary name no longer exists after the rename; an empty path tells the destructor
        // to leave things alone.
        m_path.clear();
        return {};
    }

private:
    SiblingTemporaryFile(OwnedFd fd, std::string path) : m_fd(std::move(fd)), m_path(std::move(path)) { }

    OwnedFd m_fd;
    std::string m_path;
};

std::expected<void, CodeSignError> copyPrefix(int from, int to, uint64_t length)
{
    constexpr uint64_t chunkSize = 1024 * 1024;
    std::vector<std::byte> buffer(static_cast<size_t>(std::min(length, chunkSize)));
    for (uint64_t offset = 0; offset < length;) {
        auto chunk = std::span(buffer).first(static_cast<size_t>(std::min(length - offset, chunkSize)));
        if (auto read = system::preadAll(from, chunk, static_cast<off_t>(offset)); !read)
            return ioFailure(read.error());
        // Reads go by offset but writes follow the output's file position, so what sign() writes
        // next lands directly after the code.
        if (auto written = system::writeAll(to, chunk); !written)
            return ioFailure(written.error());
        offset += chunk.size();
    }
    return {};
}

} // namespace

std::expected<void, CodeSignError> ExecutableSigner::sign(const std::filesystem::path& executable,
    const SigningIdentity& identity, std::string_view identifier, const Entitlements& entitlements)
{
    if (!isValidIdentifier(identifier))
        return openSslFailure(Kind::BadInput, "the identifier must be 1 to 255 characters without control characters");

    // Hashing and copying share this one descriptor, so replacing the path meanwhile cannot mix
    // two files.
    auto file = system::open(executable.string(), O_RDONLY);
    if (!file)
        return ioFailure(file.error());
    auto status = system::fstat(file->get());
    if (!status)
        return ioFailure(status.error());
    if (!S_ISREG(status->st_mode))
        return openSslFailure(Kind::BadInput, executable.string() + " is not a regular file");

    std::array<std::byte, 4> elfMagic {};
    constexpr std::array<std::byte, 4> expectedMagic { std::byte { 0x7f }, std::byte { 'E' }, std::byte { 'L' }, std::byte { 'F' } };
    if (!system::preadAll(file->get(), elfMagic, 0) || elfMagic != expectedMagic)
        return openSslFailure(Kind::BadInput, executable.string() + " is not an ELF file");

    // Signing again drops the earlier signature: if 1000 bytes of code precede it, only those 1000
    // are hashed and copied.
    auto codeLength = codeLengthOf(file->get(), static_cast<uint64_t>(status->st_size));
    if (!codeLength)
        return std::unexpected(codeLength.error());
    auto hash = hashFilePrefix(file->get(), *codeLength);
    if (!hash)
        return std::unexpected(hash.error());

    SignedContent content { std::string(identifier), *codeLength, *hash, entitlements.xml() };
    auto encoded = content.encode();
    if (!encoded)
        return std::unexpected(encoded.error());
    // Made before any file is created, so an unusable identity leaves nothing on disk.
    auto signature = signedData(*encoded, identity);
    if (!signature)
        return std::unexpected(signature.error());

    // The original is never opened for writing, which Linux refuses for a program that is running;
    // a rename over it still works.
    auto output = SiblingTemporaryFile::create(executable);
    if (!output)
        return std::unexpected(output.error());
    if (auto copied = copyPrefix(file->get(), output->fd(), *codeLength); !copied)
        return copied;
    // The trailer goes last and records the signature's size, so codeLengthOf() can find it from
    // the end of the file.
    auto trailer = SignatureTrailer { signature->size() }.encode();
    if (auto written = system::writeAll(output->fd(), *signature); !written)
        return ioFailure(written.error());
    if (auto written = system::writeAll(output->fd(), trailer); !written)
        return ioFailure(written.error());
    // mkostemp creates the file with mode 0600, so the original's permission bits are restored,
    // set-ID bits included. This follows the last write because writing can clear the set-ID bits.
    if (::fchmod(output->fd(), status->st_mode & 07777) < 0)
        return ioFailure(Error::fromErrno("fchmod"));
    return output->commit(executable);
}

} // namespace kestrow::codesign
