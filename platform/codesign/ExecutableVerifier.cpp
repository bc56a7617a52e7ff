/*
 * Judges a signed executable from its end backwards: the trailer gives the size of the signed
 * data, that gives where the code ends, and the CMS structure between them is read, verified and
 * decoded. readSignature does this and has verifyChain judge the signer's certificates; verifyCode
 * then hashes the code and compares it with the signed hash. Both verify overloads end up running
 * these two steps in that order. An untrusted chain is recorded in the result rather than returned
 * as an error, so callers must look at chainTrusted themselves.
 */
#include "platform/codesign/ExecutableVerifier.hpp"

#include "platform/codesign/CertificateFacts.hpp"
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

bool maySignCode(X509* leaf)
{
    // The flag is tested first because OpenSSL reports every usage bit as set when the extension
    // is absent; the second test alone would accept a certificate that names no usage.
    return (X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN);
}

// Verifies the chain of leaf to an anchor: the anchor it ends at, or why it does not.
std::expected<const AnchorStore::Anchor*, std::string> verifiedAnchor(X509_STORE_CTX* context, X509* leaf,
    STACK_OF(X509) * carried, const AnchorStore& anchors)
{
    if (!context || !anchors.store() || X509_STORE_CTX_init(context, anchors.store(), leaf, carried) != 1)
        return std::unexpected("cannot verify certificates");
    // Only 1 means success: OpenSSL may also return a negative value, which a plain truth test
    // would take for a pass.
    if (X509_verify_cert(context) != 1)
        return std::unexpected(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context)));
    if (!maySignCode(leaf))
        return std::unexpected("the leaf certificate may not sign code (no codeSigning extended key usage)");
    // Without partial chains, a verified chain ends at a certificate of the store: an anchor.
    STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(context);
    // OpenSSL orders the chain from the leaf upwards, so the last element is where it ends.
    const AnchorStore::Anchor* anchor = anchors.find(sk_X509_value(verified, sk_X509_num(verified) - 1));
    if (!anchor)
        return std::unexpected("the chain does not end at an anchor");
    return anchor;
}

// Verifies the leaf's chain against the anchors and records in info whether it is trusted, to
// which kind of anchor, and the chain: as verified, or as carried.
void verifyChain(X509* leaf, STACK_OF(X509) * carried, const AnchorStore& anchors, SignatureInfo& info)
{
    // Owned here rather than in verifiedAnchor, because the verified chain read below belongs to
    // the context and goes with it.
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    auto anchor = verifiedAnchor(context.get(), leaf, carried, anchors);
    if (anchor) {
        info.chainTrusted = true;
        info.platformAnchor = (*anchor)->kind == AnchorKind::Platform;
        STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(context.get());
        for (int i = 0; i < sk_X509_num(verified); ++i)
            info.chain.push_back(summarize(sk_X509_value(verified, i)));
        return;
    }
    info.untrustedReason = std::move(anchor.error());
    info.chain.push_back(summarize(leaf));
    // The leaf is already listed first, so its carried copy is skipped: carried certificates
    // {intermediate, leaf} are reported as leaf, intermediate. With no carried certificates the
    // stack may be null; its count is then -1 and the loop does not run.
    for (int i = 0; i < sk_X509_num(carried); ++i) {
        X509* certificate = sk_X509_value(carried, i);
        if (X509_cmp(certificate, leaf) != 0)
            info.chain.push_back(summarize(certificate));
    }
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
    auto signature = readSignature(fd, anchors);
    if (!signature)
        return std::unexpected(signature.error());
    // Must follow readSignature, which supplies the length to hash and the hash to expect.
    if (auto code = verifyCode(fd, *signature); !code)
        return std::unexpected(code.error());
    return std::move(signature->info);
}

std::expected<void, CodeSignError> ExecutableVerifier::verifyCode(int fd, const SignedCode& signature, const std::function<bool()>& stopped)
{
    // The error is passed on unchanged, so a caller can tell a Cancelled hash from modified code.
    auto hash = hashFilePrefix(fd, signature.codeLength, stopped);
    if (!hash)
        return std::unexpected(hash.error());
    if (CRYPTO_memcmp(hash->data(), signature.codeHash.data(), hash->size()) != 0)
        return openSslFailure(Kind::CodeModified, "the code does not match its signed hash");
    return {};
}

std::expected<SignedCode, CodeSignError> ExecutableVerifier::readSignature(int fd, const AnchorStore& anchors)
{
    auto status = system::fstat(fd);
    if (!status)
        return openSslFailure(Kind::Io, status.error().message());
    if (!S_ISREG(status->st_mode))
        return openSslFailure(Kind::Io, "not a regular file");
    auto fileSize = static_cast<uint64_t>(status->st_size);
    // Also keeps the unsigned subtraction below from wrapping round on a file shorter than a
    // trailer.
    if (fileSize < SignatureTrailer::size)
        return openSslFailure(Kind::NotSigned, "no signature");

    std::array<std::byte, SignatureTrailer::size> trailerBytes {};
    if (auto read = system::preadAll(fd, trailerBytes, static_cast<off_t>(fileSize - trailerBytes.size())); !read)
        return openSslFailure(Kind::Io, read.error().message());
    auto trailer = SignatureTrailer::decode(trailerBytes);
    if (!trailer)
        return openSslFailure(Kind::NotSigned, "no signature");
    // The code's length is also the offset at which the signed data starts. It is worked out
    // before the buffer is allocated, so an impossible size is refused first.
    auto codeLength = trailer->codeLength(fileSize);
    if (!codeLength)
        return openSslFailure(Kind::MalformedSignature, "the signature trailer gives an impossible size");

    std::vector<unsigned char> der(static_cast<size_t>(trailer->signedDataSize));
    if (auto read = system::preadAll(fd, std::as_writable_bytes(std::span(der)), static_cast<off_t>(*codeLength)); !read)
        return openSslFailure(Kind::Io, read.error().message());
    const unsigned char* cursor = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    // d2i moves cursor past what it parsed. If a 3000-byte structure sits in a 3010-byte buffer,
    // cursor stops 10 bytes short of the end and the file is refused, so no unparsed bytes can
    // ride along.
    if (!cms || cursor != der.data() + der.size())
        return openSslFailure(Kind::MalformedSignature, "the signed data is not one DER CMS structure");
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed
        || OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data)
        return openSslFailure(Kind::MalformedSignature, "the signed data is not CMS SignedData over data");
    // With exactly one signer there is no doubt whose certificate is the leaf.
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1)
        return openSslFailure(Kind::MalformedSignature, "the signed data must have exactly one signer");

    // The chain is judged separately below; here only the signature itself must hold.
    BioPtr contentOutput(BIO_new(BIO_s_mem()));
    // The null arguments offer no outside certificates, store or detached content, so both the
    // signer's certificate and the content must be inside the structure itself.
    if (!contentOutput
        || CMS_verify(cms.get(), nullptr, nullptr, nullptr, contentOutput.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
        return openSslFailure(Kind::SignatureInvalid, "the signature does not verify");
    // Asked only after CMS_verify, which is what matches the signer to its certificate. The
    // certificates stay owned by cms, so only the stack is freed.
    BorrowedX509StackPtr signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1)
        return openSslFailure(Kind::SignatureInvalid, "no signer certificate");
    X509* leaf = sk_X509_value(signers.get(), 0);

    char* contentData = nullptr;
    // contentData points into contentOutput's own buffer and has no terminating null, so the
    // length must go with it.
    long contentLength = BIO_get_mem_data(contentOutput.get(), &contentData);
    auto content = SignedContent::decode(std::string_view(contentData, static_cast<size_t>(contentLength)));
    if (!content)
        return openSslFailure(content.error().kind, content.error().detail);
    // The trailer lies outside the signed data, so its size proves nothing alone. If the signed
    // length is 5000 but the signed data starts at 5200, 200 bytes were added and the file is
    // refused without hashing.
    if (content->codeLength != *codeLength)
        return openSslFailure(Kind::CodeModified, "the signed code length does not match the file");
    auto entitlements = Entitlements::fromXml(content->entitlementsXml);
    if (!entitlements)
        return openSslFailure(entitlements.error().kind, entitlements.error().detail);

    SignedCode signature;
    signature.codeLength = content->codeLength;
    signature.codeHash = content->codeHash;
    SignatureInfo& info = signature.info;
    info.identifier = std::move(content->identifier);
    info.leafSubjectOu = firstOrganizationalUnit(leaf);
    info.leafExtensionOids = extensionOids(leaf);
    info.entitlements = std::move(*entitlements);
    // Unlike the signers above, these certificates come with references of their own, so this
    // owner frees them along with the stack.
    X509StackPtr carried(CMS_get1_certs(cms.get()));
    verifyChain(leaf, carried.get(), anchors, info);
    // A chain that failed to verify is still a success here and bypasses openSslFailure, so the
    // error queue is emptied by hand.
    ERR_clear_error();
    return signature;
}

} // namespace kestrow::codesign
