/*
 * Turns parts of an OpenSSL certificate into plain strings that own their memory, so the results
 * outlive the certificate. The functions are independent of each other, and the certificate stays
 * the caller's.
 */
#include "platform/codesign/CertificateFacts.hpp"

#include <array>
#include <openssl/crypto.h>
#include <openssl/objects.h>

namespace kestrow::codesign {

namespace {

std::string nameText(const X509_NAME* name)
{
    BioPtr output(BIO_new(BIO_s_mem()));
    if (!output || X509_NAME_print_ex(output.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return {};
    char* data = nullptr;
    long length = BIO_get_mem_data(output.get(), &data);
    // The data belongs to the BIO and has no terminating null, so it is copied by length before
    // the BIO is freed.
    return std::string(data, static_cast<size_t>(length));
}

} // namespace

CertificateSummary summarize(X509* certificate)
{
    CertificateSummary summary { nameText(X509_get_subject_name(certificate)), nameText(X509_get_issuer_name(certificate)), {} };
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    // If the digest fails, the fingerprint stays empty while the names are still returned.
    if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) == 1) {
        static constexpr char hex[] = "0123456789ABCDEF";
        for (unsigned int i = 0; i < length; ++i) {
            // The colon goes before each byte but the first: the bytes 0x0A 0xF3 become "0A:F3".
            if (i)
                summary.sha256Fingerprint += ':';
            summary.sha256Fingerprint += hex[digest[i] >> 4];
            summary.sha256Fingerprint += hex[digest[i] & 0xf];
        }
    }
    return summary;
}

std::optional<std::string> firstOrganizationalUnit(X509* certificate)
{
    X509_NAME* subject = X509_get_subject_name(certificate);
    int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (index < 0)
        return std::nullopt;
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0)
        return std::nullopt;
    std::string unit(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return unit;
}

std::vector<std::string> extensionOids(X509* certificate)
{
    std::vector<std::string> oids;
    for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
        std::array<char, 128> text {};
        int length = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), X509_EXTENSION_get_object(X509_get_ext(certificate, i)), 1);
        // OBJ_obj2txt returns the length the full text needs, even if it had to cut it. A result
        // of 128 or more therefore means a truncated identifier, which is left out rather than
        // listed wrongly.
        if (length > 0 && static_cast<size_t>(length) < text.size())
            oids.emplace_back(text.data(), static_cast<size_t>(length));
    }
    return oids;
}

} // namespace kestrow::codesign
