// Owning handles for the OpenSSL objects that the test support code and the
// fuzz targets hold.
#ifndef TARN_TESTS_SUPPORT_OSSL_H
#define TARN_TESTS_SUPPORT_OSSL_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tarn::test {

// A stateless deleter calling one release function that accepts null.
template <auto ReleaseFn>
struct Release {
  template <typename T>
  void operator()(T *p) const noexcept {
    ReleaseFn(p);
  }
};

using BioPtr = std::unique_ptr<BIO, Release<&BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Release<&BN_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Release<&EVP_PKEY_free>>;
using SslPtr = std::unique_ptr<SSL, Release<&SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Release<&SSL_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Release<&X509_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Release<&X509_EXTENSION_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Release<&X509_REQ_free>>;

inline void freeExtensionStack(STACK_OF(X509_EXTENSION) * extensions) {
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}
using X509ExtStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), Release<&freeExtensionStack>>;

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_OSSL_H
