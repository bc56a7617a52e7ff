#pragma once

// Owners for the OpenSSL objects this layer handles, so that every early return frees them, and
// the one way this layer reports a failure after using OpenSSL.

#include "platform/codesign/CodeSignError.hpp"

#include <expected>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace kestrow::codesign {

template<auto Free>
struct OpenSslDeleter {
    template<typename T>
    void operator()(T* object) const { Free(object); }
};

struct X509StackDeleter {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

// A stack whose certificates are borrowed from another object: frees the stack only.
struct X509StackShallowDeleter {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;
using BorrowedX509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackShallowDeleter>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>>;

// The failure of an operation that may have used OpenSSL. OpenSSL's per-thread error queue is
// emptied, so that nothing stale is left for the next OpenSSL call on this thread.
inline std::unexpected<CodeSignError> openSslFailure(CodeSignError::Kind kind, std::string detail)
{
    ERR_clear_error();
    return std::unexpected(CodeSignError::make(kind, std::move(detail)));
}

} // namespace kestrow::codesign
