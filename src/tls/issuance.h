// The steps of first-use issuance on objects in memory, so that an issuance
// can write its files through descriptors of its own choosing. Each prints
// the line of the public operation it belongs to when it fails.
#ifndef TARN_TLS_ISSUANCE_H
#define TARN_TLS_ISSUANCE_H

#include <cstdio>

#include "handles.h"

namespace tarn::detail {

// A new RSA key of the issuance's size, or null after make_private_key's line.
EvpPkeyPtr makeIdentityKey();
// Writes key as an unencrypted PKCS#1 block; false when that failed.
bool writeIdentityKey(FILE *file, EVP_PKEY *key);
// The request for fqdn signed by key, or null after create_cert_request's line.
X509ReqPtr buildCertRequest(const char *fqdn, EVP_PKEY *key);
// The certificate for req signed with the CA file's key, or null after
// generate_cert's line.
X509Ptr signCertRequest(X509_REQ *req);

}  // namespace tarn::detail

#endif  // TARN_TLS_ISSUANCE_H
