// Owning handles for the C libraries' objects. Only .cpp files include this.
#ifndef TARN_BASE_HANDLES_H
#define TARN_BASE_HANDLES_H

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tarn::detail {

// A stateless deleter calling one release function; release functions here
// all accept null.
template <auto ReleaseFn>
struct Deleter {
  // The operator is the template, not the struct, so a Deleter names only its release function and
  // p converts to whatever that takes, as T * to void * for std::free in MallocPtr.
  template <typename T>
  void operator()(T *p) const noexcept {
    ReleaseFn(p);
  }
};

// fclose must not be given null, hence the test. Its result is dropped, so code that has to know
// whether the last flush succeeded must release() the handle and close the file itself.
inline void closeFile(FILE *f) noexcept {
  if (f != nullptr) std::fclose(f);
}
// xmlFree is a variable holding a function pointer, so it cannot be a template argument itself;
// this wrapper can, and it reads the variable at each call.
inline void freeXmlText(xmlChar *p) noexcept { xmlFree(p); }
// Supplies the second argument that a Deleter cannot pass. The extensions are freed along with the
// stack, so one that was pushed must no longer be owned by an X509ExtPtr.
inline void freeExtensionStack(STACK_OF(X509_EXTENSION) * exts) noexcept {
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

using SslPtr = std::unique_ptr<SSL, Deleter<&SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<&SSL_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<&BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<&X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<&X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<&X509_NAME_free>>;
using X509NameEntryPtr = std::unique_ptr<X509_NAME_ENTRY, Deleter<&X509_NAME_ENTRY_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<&X509_EXTENSION_free>>;
using X509ExtStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), Deleter<&freeExtensionStack>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<&EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<&EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<&BN_free>>;
using XmlDocPtr = std::unique_ptr<xmlDoc, Deleter<&xmlFreeDoc>>;
using XmlParserCtxtPtr = std::unique_ptr<xmlParserCtxt, Deleter<&xmlFreeParserCtxt>>;
using XmlTextPtr = std::unique_ptr<xmlChar, Deleter<&freeXmlText>>;
using FilePtr = std::unique_ptr<FILE, Deleter<&closeFile>>;
using AddrInfoPtr = std::unique_ptr<addrinfo, Deleter<&freeaddrinfo>>;

// Blocks that the API hands to callers who release them with free().
template <typename T>
using MallocPtr = std::unique_ptr<T, Deleter<&std::free>>;

}  // namespace tarn::detail

#endif  // TARN_BASE_HANDLES_H
