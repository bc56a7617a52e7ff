/*
 * Builds X.509 certificates with OpenSSL and keeps them in memory until a write method is called.
 * The constructor makes a root that names itself as issuer; issueLeaf makes a new key and a leaf
 * that names the root as issuer, signs it with the root's key and passes both to
 * SigningIdentity::fromParts. In both, names and extensions must be set before X509_sign, because
 * the signature covers them.
 */
#include "platform/codesign/testing/TestAuthority.hpp"

#include <atomic>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/stat.h>

namespace kestrow::codesign::testing {

namespace {

EvpPkeyPtr newKey()
{
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        throw std::runtime_error("EC key generation failed");
    return key;
}

void addExtension(X509* certificate, X509* issuer, const char* name, const char* value)
{
    // Some values are computed from the certificates in this context: "hash" reads the subject's
    // public key, and "keyid" reads the issuer's key identifier.
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf(nullptr, &context, name, value);
    if (!extension)
        throw std::runtime_error(std::string("cannot make extension ") + name);
    // X509_add_ext appends a copy, so the extension made here still has to be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

X509Ptr newCertificate(EVP_PKEY* key, const std::string& commonName, const std::optional<std::string>& unit)
{
    // Shared by all authorities in the process, so no two certificates made here get the same
    // serial number.
    static std::atomic<long> serial { 1 };
    X509Ptr certificate(X509_new());
    // The encoded version is one less than its name: 2 means v3, the version that allows
    // extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    if (unit)
        X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(unit->c_str()), -1, -1, 0);
    return certificate;
}

void writePem(const std::filesystem::path& path, auto write)
{
    BioPtr file(BIO_new_file(path.c_str(), "wb"));
    if (!file || !write(file.get()))
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace

TestAuthority::TestAuthority(const std::string& commonName)
    : m_key(newKey())
{
    // m_certificate is declared before m_key and needs it, so it is filled here, once the key
    // exists.
    m_certificate = newCertificate(m_key.get(), commonName, std::nullopt);
    X509_set_issuer_name(m_certificate.get(), X509_get_subject_name(m_certificate.get()));
    addExtension(m_certificate.get(), m_certificate.get(), "basicConstraints", "critical,CA:TRUE");
    addExtension(m_certificate.get(), m_certificate.get(), "keyUsage", "critical,keyCertSign,cRLSign");
    // The authorityKeyIdentifier of an issued leaf is taken from this identifier.
    addExtension(m_certificate.get(), m_certificate.get(), "subjectKeyIdentifier", "hash");
    X509_sign(m_certificate.get(), m_key.get(), EVP_sha256());
}

SigningIdentity TestAuthority::issueLeaf(const LeafOptions& options) const
{
    EvpPkeyPtr key = newKey();
    X509Ptr leaf = newCertificate(key.get(), "Test signing identity", options.organizationalUnit);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(m_certificate.get()));
    addExtension(leaf.get(), m_certificate.get(), "basicConstraints", "critical,CA:FALSE");
    addExtension(leaf.get(), m_certificate.get(), "keyUsage", "critical,digitalSignature");
    addExtension(leaf.get(), m_certificate.get(), "extendedKeyUsage",
        options.codeSigning ? "codeSigning,emailProtection" : "emailProtection");
    addExtension(leaf.get(), m_certificate.get(), "authorityKeyIdentifier", "keyid");
    for (const auto& oid : options.extraExtensionOids)
        addExtension(leaf.get(), m_certificate.get(), oid.c_str(), "ASN1:NULL");
    X509_sign(leaf.get(), m_key.get(), EVP_sha256());
    // The root signs the leaf directly, so there are no intermediates; writeIdentity then produces
    // an empty chain.pem.
    auto identity = SigningIdentity::fromParts(std::move(leaf), std::move(key), {});
    if (!identity)
        throw std::runtime_error(identity.error().message());
    return std::move(*identity);
}

void TestAuthority::writeCertificate(const std::filesystem::path& path) const
{
    writePem(path, [&](BIO* file) { return PEM_write_bio_X509(file, m_certificate.get()) == 1; });
    ::chmod(path.c_str(), 0644);
}

void TestAuthority::writeIdentity(const SigningIdentity& identity, const std::filesystem::path& directory)
{
    writePem(directory / "leaf.pem", [&](BIO* file) { return PEM_write_bio_X509(file, identity.certificate()) == 1; });
    // With no cipher and no passphrase the private key is written unencrypted.
    writePem(directory / "leaf.key", [&](BIO* file) {
        return PEM_write_bio_PrivateKey(file, identity.key(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    writePem(directory / "chain.pem", [&](BIO* file) {
        for (const auto& certificate : identity.chain()) {
            if (PEM_write_bio_X509(file, certificate.get()) != 1)
                return false;
        }
        return true;
    });
}

} // namespace kestrow::codesign::testing
