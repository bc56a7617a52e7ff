#include "platform/codesign/ExecutableVerifier.hpp"

#include "platform/codesign/CodeHash.hpp"
#include "platform/codesign/OpenSslTypes.hpp"
#include "platform/codesign/SignatureTrailer.hpp"
#include "platform/codesign/SignedContent.hpp"
#include "platform/system/System.hpp"

#include <array>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>
#include <vector>

namespace kestrow::codesign {

namespace {

using Kind = CodeSignError::Kind;

std::string nameText(const X509_NAME* name)
{
    BioPtr output(BIO_new(BIO_s_mem()));
    if (!output || X509_NAME_print_ex(output.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return {};
    char* data = nullptr;
    long length = BIO_get_mem_data(output.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

CertificateSummary summarize(X509* certificate)
{
    CertificateSummary summary { nameText(X509_get_subject_name(certificate)), nameText(X509_get_issuer_name(certificate)), {} };
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) == 1) {
        static constexpr char hex[] = "0123456789ABCDEF";
        for (unsigned int i = 0; i < length; ++i) {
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
        if (length > 0 && static_cast<size_t>(length) < text.size())
            oids.emplace_back(text.data(), static_cast<size_t>(length));
    }
    return oids;
}

bool maySignCode(X509* leaf)
{
    return (X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN);
}

// Verifies the leaf's chain against the anchors; fills the chain as verified, or as carried.
bool verifyChain(X509* leaf, STACK_OF(X509) * carried, const AnchorStore& anchors, std::vector<CertificateSummary>& chain)
{
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    bool trusted = context && anchors.store() && X509_STORE_CTX_init(context.get(), anchors.store(), leaf, carried) == 1
        && X509_verify_cert(context.get()) == 1 && maySignCode(leaf);
    if (trusted) {
        STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(context.get());
        for (int i = 0; i < sk_X509_num(verified); ++i)
            chain.push_back(summarize(sk_X509_value(verified, i)));
        return true;
    }
    chain.push_back(summarize(leaf));
    for (int i = 0; i < sk_X509_num(carried); ++i) {
        X509* certificate = sk_X509_value(carried, i);
        if (X509_cmp(certificate, leaf) != 0)
            chain.push_back(summarize(certificate));
    }
    return false;
}

} // namespace

std::expected<SignatureInfo, CodeSignError> ExecutableVerifier::verify(const std::filesystem::path& file, const AnchorStore& anchors)
{
    auto fd = system::open(file.string(), O_RDONLY);
    if (!fd)
        return openSslFailure(Kind::Io, file.string() + ": " + fd.error().message());
    return verify(fd->get(), anchors);
}

std::expected<SignatureInfo, CodeSignError> ExecutableVerifier::verify(int fd, const AnchorStore& anchors)
{
    auto status = system::fstat(fd);
    if (!status)
        return openSslFailure(Kind::Io, status.error().message());
    if (!S_ISREG(status->st_mode))
        return openSslFailure(Kind::Io, "not a regular file");
    auto fileSize = static_cast<uint64_t>(status->st_size);
    if (fileSize < SignatureTrailer::size)
        return openSslFailure(Kind::NotSigned, "no signature");

    std::array<std::byte, SignatureTrailer::size> trailerBytes {};
    if (auto read = system::preadAll(fd, trailerBytes, static_cast<off_t>(fileSize - trailerBytes.size())); !read)
        return openSslFailure(Kind::Io, read.error().message());
    auto trailer = SignatureTrailer::decode(trailerBytes);
    if (!trailer)
        return openSslFailure(Kind::NotSigned, "no signature");
    auto codeLength = trailer->codeLength(fileSize);
    if (!codeLength)
        return openSslFailure(Kind::MalformedSignature, "the signature trailer gives an impossible size");

    std::vector<unsigned char> der(static_cast<size_t>(trailer->signedDataSize));
    if (auto read = system::preadAll(fd, std::as_writable_bytes(std::span(der)), static_cast<off_t>(*codeLength)); !read)
        return openSslFailure(Kind::Io, read.error().message());
    const unsigned char* cursor = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    if (!cms || cursor != der.data() + der.size())
        return openSslFailure(Kind::MalformedSignature, "the signed data is not one DER CMS structure");
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed
        || OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data)
        return openSslFailure(Kind::MalformedSignature, "the signed data is not CMS SignedData over data");
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1)
        return openSslFailure(Kind::MalformedSignature, "the signed data must have exactly one signer");

    // The chain is judged separately below; here only the signature itself must hold.
    BioPtr contentOutput(BIO_new(BIO_s_mem()));
    if (!contentOutput
        || CMS_verify(cms.get(), nullptr, nullptr, nullptr, contentOutput.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
        return openSslFailure(Kind::SignatureInvalid, "the signature does not verify");
    BorrowedX509StackPtr signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1)
        return openSslFailure(Kind::SignatureInvalid, "no signer certificate");
    X509* leaf = sk_X509_value(signers.get(), 0);

    char* contentData = nullptr;
    long contentLength = BIO_get_mem_data(contentOutput.get(), &contentData);
    auto content = SignedContent::decode(std::string_view(contentData, static_cast<size_t>(contentLength)));
    if (!content)
        return openSslFailure(content.error().kind, content.error().detail);
    if (content->codeLength != *codeLength)
        return openSslFailure(Kind::CodeModified, "the signed code length does not match the file");
    auto hash = hashFilePrefix(fd, *codeLength);
    if (!hash)
        return std::unexpected(hash.error());
    if (CRYPTO_memcmp(hash->data(), content->codeHash.data(), hash->size()) != 0)
        return openSslFailure(Kind::CodeModified, "the code does not match its signed hash");
    auto entitlements = Entitlements::fromXml(content->entitlementsXml);
    if (!entitlements)
        return openSslFailure(entitlements.error().kind, entitlements.error().detail);

    SignatureInfo info;
    info.identifier = std::move(content->identifier);
    info.leafSubjectOu = firstOrganizationalUnit(leaf);
    info.leafExtensionOids = extensionOids(leaf);
    info.entitlements = std::move(*entitlements);
    X509StackPtr carried(CMS_get1_certs(cms.get()));
    info.chainTrusted = verifyChain(leaf, carried.get(), anchors, info.chain);
    ERR_clear_error();
    return info;
}

} // namespace kestrow::codesign
