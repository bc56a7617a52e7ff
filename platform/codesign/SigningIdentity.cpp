/*
 * Assembles a signing identity from PEM files or from parts already in memory. load() reads the
 * certificate, the key and, if a path is given, the chain, and reports the first file it cannot
 * open. What it read goes through fromParts(), so both routes get the same check that key and
 * certificate match.
 */
#include "platform/codesign/SigningIdentity.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace kestrow::codesign {

namespace {

using Kind = CodeSignError::Kind;

std::unexpected<CodeSignError> badInput(std::string detail)
{
    return openSslFailure(Kind::BadInput, std::move(detail));
}

BioPtr openFile(const std::filesystem::path& path)
{
    return BioPtr(BIO_new_file(path.c_str(), "rb"));
}

} // namespace

std::expected<SigningIdentity, CodeSignError> SigningIdentity::load(const std::filesystem::path& certificatePath,
    const std::filesystem::path& keyPath, const std::optional<std::filesystem::path>& chainPath)
{
    BioPtr certificateFile = openFile(certificatePath);
    if (!certificateFile)
        return badInput("cannot read certificate " + certificatePath.string());
    X509Ptr certificate(PEM_read_bio_X509(certificateFile.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        return badInput("no PEM certificate in " + certificatePath.string());

    BioPtr keyFile = openFile(keyPath);
    if (!keyFile)
        return badInput("cannot read private key " + keyPath.string());
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    if (!key)
        return badInput("no unencrypted PEM private key in " + keyPath.string());

    // Without a chain path the vector stays empty, which fromParts() accepts.
    std::vector<X509Ptr> chain;
    if (chainPath) {
        BioPtr chainFile = openFile(*chainPath);
        if (!chainFile)
            return badInput("cannot read certificate chain " + chainPath->string());
        // Each call returns a new certificate that the caller owns, so it goes straight into an
        // X509Ptr in the vector, in file order.
        while (X509* next = PEM_read_bio_X509(chainFile.get(), nullptr, nullptr, nullptr))
            chain.emplace_back(next);
        ERR_clear_error();  // the end of the file reads as an error
    }
    return fromParts(std::move(certificate), std::move(key), std::move(chain));
}

std::expected<SigningIdentity, CodeSignError> SigningIdentity::fromParts(
    X509Ptr certificate, EvpPkeyPtr key, std::vector<X509Ptr> chain)
{
    // The null tests come first so that the OpenSSL check gets two real objects; it compares the
    // certificate's public key with that of the private key.
    if (!certificate || !key || X509_check_private_key(certificate.get(), key.get()) != 1)
        return badInput("the private key does not belong to the certificate");
    SigningIdentity identity;
    identity.m_certificate = std::move(certificate);
    identity.m_key = std::move(key);
    identity.m_chain = std::move(chain);
    return identity;
}

} // namespace kestrow::codesign
