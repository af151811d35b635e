// First-use issuance: the process's RSA key, its certificate request and the
// certificate signed with the CA key of the CA file.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <tarn/ssl_utils.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "handles.h"

using tarn::detail::BioPtr;
using tarn::detail::EvpPkeyPtr;
using tarn::detail::FilePtr;
using tarn::detail::X509ExtPtr;
using tarn::detail::X509ExtStackPtr;
using tarn::detail::X509NameEntryPtr;
using tarn::detail::X509NamePtr;
using tarn::detail::X509Ptr;
using tarn::detail::X509ReqPtr;

namespace {

// Makes an RSA key, a certificate request for one host name and a certificate signed by the CA, in
// three calls that must run in that order. make_private_key writes the key to certfile,
// create_cert_request reads it back and writes a signed request to csrfile, and generate_cert
// checks that request and appends the certificate to certfile, which then holds both key and
// certificate. The steps hand their results on through these files; the subject and extension
// texts come from the tables entries and ext_ent. Each step returns 1 on success and -1 on
// failure, after printing a line.
constexpr const char *kCaFile = "orrery.pem";
constexpr const char *kCaPassphraseVariable = "ORRERY_CA_PASSPHRASE";
// The platform's TLS settings refuse RSA keys below 2048 bits and SHA-1
// signatures, so weaker parameters would leave every connection failing.
constexpr int kRsaKeyBits = 2048;
// Leap days are not counted, so a certificate ends a few days short of ten calendar years. The
// value also fits a 32-bit long, the type X509_gmtime_adj takes.
constexpr long kCertificateLifetimeSeconds = 315360000L;  // 3650 days
// 512 bytes less 4 for the prefix and 1 for the NUL leave 507 characters for the FQDN, the limit
// create_cert_request enforces before addAltNameRequest formats into a buffer of this size.
constexpr size_t kAltNameBufferSize = 512;
constexpr std::string_view kAltNamePrefix = "DNS:";
// The longest FQDN whose "DNS:" form fits the buffer with its NUL.
constexpr size_t kMaxFqdnLength = kAltNameBufferSize - kAltNamePrefix.size() - 1;

// Holds the commonName row's text, so the row stays valid after the caller's
// FQDN buffer is gone.
char commonNameValue[kMaxFqdnLength + 1] = "FQDN";

// Used for both the request and the certificate, so a change here affects both signatures.
const EVP_MD *signatureDigest() { return EVP_sha256(); }

// Never falls back to the library's terminal prompt: the pass phrase is a
// deployment setting, and a process without it fails instead of waiting.
int caPassphraseFromEnvironment(char *buf, int size, int /*rwflag*/, void * /*userdata*/) {
  const char *passphrase = std::getenv(kCaPassphraseVariable);
  if (passphrase == nullptr || size <= 0) return -1;
  const size_t length = std::strlen(passphrase);
  // A pass phrase that does not fit is refused, not cut, since a cut one would only fail to
  // decrypt. With a size of 1024, 1023 characters pass and 1024 do not.
  if (length >= static_cast<size_t>(size)) return -1;
  std::memcpy(buf, passphrase, length);
  // The library goes by the returned length, so no NUL is copied.
  return static_cast<int>(length);
}

// For keys that must not be encrypted: an encrypted one fails to read.
int noPassphrase(char * /*buf*/, int /*size*/, int /*rwflag*/, void * /*userdata*/) { return -1; }

// Null when the file cannot be opened; the caller decides whether to print anything.
FilePtr openForReading(const char *path) { return FilePtr(std::fopen(path, "r")); }

// Null on failure. The bit count is a variadic argument that the library reads as size_t, so the
// cast must stay: a plain int there is undefined behaviour.
EvpPkeyPtr generateRsaKey() {
  // The default public exponent is 65537.
  return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kRsaKeyBits)));
}

// Creates or empties the file with owner-only access; fchmod also narrows a
// file that existed before with wider permissions.
FilePtr createPrivateFile(const char *path) {
  // The mode given here counts only when the file is created. O_TRUNC discards a key or
  // certificate already in the file, even if a later step fails.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  FILE *file = nullptr;
  if (fchmod(fd, S_IRUSR | S_IWUSR) == 0) file = fdopen(fd, "w");
  if (file == nullptr) {
    // close may overwrite errno, and make_private_key reports errno as the cause.
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  // From here the stream owns the descriptor, and closing the stream closes both.
  return FilePtr(file);
}

// The key as an unencrypted PKCS#1 "RSA PRIVATE KEY" block.
bool writeTraditionalKey(FILE *file, EVP_PKEY *key) {
  // BIO_NOCLOSE leaves the stream open for closeWritten, which needs the result of fclose.
  BioPtr bio(BIO_new_fp(file, BIO_NOCLOSE));
  if (!bio) return false;
  // The null cipher leaves the key unencrypted, as the later reads with noPassphrase require.
  return PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                              nullptr) == 1 &&
         BIO_flush(bio.get()) == 1;
}

// Closes the file and tells whether everything written reached it.
bool closeWritten(FilePtr file) { return std::fclose(file.release()) == 0; }

// Adds the rows in table order, which becomes the order of the subject's fields. The first failing
// row ends the work, and the caller drops the half-filled name.
bool addSubjectRows(X509_NAME *name) {
  for (const entry &row : entries) {
    const int nid = OBJ_txt2nid(row.key);
    if (nid == NID_undef) {
      std::fprintf(stderr, "Error finding NID for %s\n", row.key);
      return false;
    }
    // The library measures the text itself (-1) and checks it against the limits of the field, so
    // a countryName that is not two characters long gives null here.
    X509NameEntryPtr nameEntry(X509_NAME_ENTRY_create_by_NID(
        nullptr, nid, MBSTRING_ASC, reinterpret_cast<const unsigned char *>(row.value), -1));
    if (!nameEntry) {
      std::fputs("Error creating Name entry from NID\n", stderr);
      return false;
    }
    // The name keeps its own copy of the entry.
    if (X509_NAME_add_entry(name, nameEntry.get(), -1, 0) != 1) {
      std::fputs("Error adding entry to Name\n", stderr);
      return false;
    }
  }
  return true;
}

// Expects an FQDN of at most kMaxFqdnLength characters; create_cert_request has checked that. For
// host.example the extension text is "DNS:host.example".
bool addAltNameRequest(X509_REQ *req, const char *fqdn) {
  char altName[kAltNameBufferSize];
  std::snprintf(altName, sizeof altName, "DNS:%s", fqdn);
  X509ExtPtr extension(X509V3_EXT_conf(nullptr, nullptr, "subjectAltName", altName));
  if (!extension) {
    std::fputs("Error creating subjectAltName extension\n", stderr);
    return false;
  }
  X509ExtStackPtr list(sk_X509_EXTENSION_new_null());
  // Until the push succeeds the extension still belongs to its own handle. Releasing it earlier
  // would leak it on failure; not releasing it afterwards would free it twice.
  if (!list || sk_X509_EXTENSION_push(list.get(), extension.get()) <= 0) {
    std::fputs("Error adding subjectAltName to the request\n", stderr);
    return false;
  }
  extension.release();  // the list owns it now
  // The request stores an encoded form of the list, so the list can be freed on return.
  if (X509_REQ_add_extensions(req, list.get()) != 1) {
    std::fputs("Error adding subjectAltName to the request\n", stderr);
    return false;
  }
  return true;
}

X509ReqPtr readRequest(const char *csrfile) {
  FilePtr file = openForReading(csrfile);
  if (!file) {
    std::fputs("Error reading request file\n", stderr);
    return nullptr;
  }
  X509ReqPtr req(PEM_read_X509_REQ(file.get(), nullptr, noPassphrase, nullptr));
  if (!req) std::fputs("Error reading request in file\n", stderr);
  return req;
}

// Takes the first certificate in the file. The PEM reader skips blocks of other kinds, so a key
// may stand before it.
X509Ptr readCaCertificate() {
  FilePtr file = openForReading(kCaFile);
  if (!file) {
    std::fputs("Error reading CA certificate file\n", stderr);
    return nullptr;
  }
  X509Ptr cert(PEM_read_X509(file.get(), nullptr, noPassphrase, nullptr));
  if (!cert) std::fputs("Error reading CA certificate in file\n", stderr);
  return cert;
}

// Opens the file afresh and so searches from its start, whichever of key and certificate comes
// first. The callback is asked only when the key is encrypted.
EvpPkeyPtr readCaKey() {
  FilePtr file = openForReading(kCaFile);
  if (!file) {
    std::fputs("Error reading CA private key file\n", stderr);
    return nullptr;
  }
  EvpPkeyPtr key(PEM_read_PrivateKey(file.get(), nullptr, caPassphraseFromEnvironment, nullptr));
  if (!key) std::fputs("Error reading CA private key in file\n", stderr);
  return key;
}

// The first subjectAltName among the request's extensions, or null.
X509_EXTENSION *findAltName(STACK_OF(X509_EXTENSION) * extensions) {
  // Starting at -1 makes the search include index 0. The result still belongs to the stack and
  // must not be freed or outlive it.
  const int index = X509v3_get_ext_by_NID(extensions, NID_subject_alt_name, -1);
  return index < 0 ? nullptr : sk_X509_EXTENSION_value(extensions, index);
}

// The issuer is the CA certificate's subject, which is what a verifier matches when it builds the
// chain. Both names are copied into the certificate.
bool setSubjectAndIssuer(X509 *cert, X509_REQ *req, X509 *caCert) {
  X509_NAME *subject = X509_REQ_get_subject_name(req);
  if (subject == nullptr) {
    std::fputs("Error getting subject name from request\n", stderr);
    return false;
  }
  if (X509_set_subject_name(cert, subject) != 1) {
    std::fputs("Error setting subject name of certificate\n", stderr);
    return false;
  }
  X509_NAME *issuer = X509_get_subject_name(caCert);
  if (issuer == nullptr) {
    std::fputs("Error getting subject name from CA certificate\n", stderr);
    return false;
  }
  if (X509_set_issuer_name(cert, issuer) != 1) {
    std::fputs("Error setting issuer name of certificate\n", stderr);
    return false;
  }
  return true;
}

bool setValidity(X509 *cert) {
  if (X509_gmtime_adj(X509_getm_notBefore(cert), 0) == nullptr) {
    std::fputs("Error setting beginning time of the certificate\n", stderr);
    return false;
  }
  if (X509_gmtime_adj(X509_getm_notAfter(cert), kCertificateLifetimeSeconds) == nullptr) {
    std::fputs("Error setting ending time of the certificate\n", stderr);
    return false;
  }
  return true;
}

bool addTableExtensions(X509 *cert, X509 *caCert) {
  X509V3_CTX extensionContext;
  // Supplies what the computed rows need: "hash" is taken from the new certificate's public key
  // and "keyid,issuer" from the CA certificate. The public key must therefore be set before this
  // runs.
  X509V3_set_ctx(&extensionContext, caCert, cert, nullptr, nullptr, 0);
  for (const entry &row : ext_ent) {
    X509ExtPtr extension(X509V3_EXT_conf(nullptr, &extensionContext, row.key, row.value));
    if (!extension) {
      std::fprintf(stderr, "Error on \"%s = %s\"\n", row.key, row.value);
      std::fputs("Error creating X509 extension object\n", stderr);
      return false;
    }
    // The certificate keeps its own copy.
    if (X509_add_ext(cert, extension.get(), -1) != 1) {
      std::fprintf(stderr, "Error on \"%s = %s\"\n", row.key, row.value);
      std::fputs("Error adding X509 extension to certificate\n", stderr);
      return false;
    }
  }
  return true;
}

bool appendCertificate(const char *certfile, X509 *cert) {
  // Append mode keeps the private key that make_private_key put in the file; mode "w" would erase
  // it.
  FilePtr file(std::fopen(certfile, "a"));
  if (!file) {
    std::fputs("Error writing to certificate file\n", stderr);
    return false;
  }
  const bool written = PEM_write_X509(file.get(), cert) == 1;
  // The close comes first in the condition so that it runs even after a failed write. Buffered
  // data may only fail to reach the file at this point.
  if (!closeWritten(std::move(file)) || !written) {
    std::fputs("Error while writing certificate\n", stderr);
    return false;
  }
  return true;
}

}  // namespace

// commonName must stay at index 5, because create_cert_request stores the FQDN there by number.
struct entry entries[6] = {
    {"countryName", "US"},
    {"stateOrProvinceName", "Varnland"},
    {"localityName", "Dunmere"},
    {"organizationName", "Quillon, LLC"},
    {"organizationalUnitName", "Orrery"},
    {"commonName", commonNameValue},
};

// subjectAltName is not listed, as generate_cert copies it from the request. CA:FALSE keeps the
// issued certificate from signing others.
struct entry ext_ent[5] = {
    {"basicConstraints", "CA:FALSE"},
    {"nsComment", "\"Orrery Generated Certificate\""},
    {"subjectKeyIdentifier", "hash"},
    {"authorityKeyIdentifier", "keyid,issuer:always"},
    {"keyUsage", "nonRepudiation,digitalSignature,keyEncipherment"},
};

int make_private_key(const char *certfile) {
  if (certfile == nullptr || certfile[0] == '\0') {
    std::fputs("No cert file\n", stderr);
    return -1;
  }
  // The key is generated before the file is touched, so a failure here leaves an existing certfile
  // as it was.
  EvpPkeyPtr key = generateRsaKey();
  if (!key) {
    std::printf("make_private_key: key generation returned %d, %ld\n", 0,
                static_cast<long>(ERR_get_error()));
    std::fflush(stdout);
    return -1;
  }
  FilePtr file = createPrivateFile(certfile);
  if (!file) {
    std::fprintf(stderr, "make_private_key: cannot create %s: %s\n", certfile,
                 std::strerror(errno));
    return -1;
  }
  const bool written = writeTraditionalKey(file.get(), key.get());
  if (!closeWritten(std::move(file)) || !written) {
    std::fprintf(stderr, "make_private_key: cannot write the key to %s\n", certfile);
    return -1;
  }
  return 1;
}

int create_cert_request(const char *fqdn, const char *certfile, const char *csrfile) {
  if (fqdn == nullptr || fqdn[0] == '\0') {
    std::fputs("create_cert_request: no FQDN\n", stderr);
    return -1;
  }
  if (csrfile == nullptr || csrfile[0] == '\0') {
    std::fputs("create_cert_request: no CSR file\n", stderr);
    return -1;
  }
  if (std::strlen(fqdn) > kMaxFqdnLength) {
    std::fputs("create_cert_request: FQDN too long\n", stderr);
    return -1;
  }
  // A null certfile takes the same path as a file that cannot be opened.
  FilePtr keyFile = certfile != nullptr ? openForReading(certfile) : nullptr;
  if (!keyFile) {
    std::fputs("Error reading private key file\n", stderr);
    return -1;
  }
  EvpPkeyPtr key(PEM_read_PrivateKey(keyFile.get(), nullptr, noPassphrase, nullptr));
  keyFile.reset();
  if (!key) {
    std::fputs("Error reading private key in file\n", stderr);
    return -1;
  }

  // The length check above rules out a cut name. The table keeps this FQDN until the next call
  // replaces it.
  std::snprintf(commonNameValue, sizeof commonNameValue, "%s", fqdn);
  entries[5].value = commonNameValue;

  X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    std::fputs("Failed to create X509_REQ object\n", stderr);
    return -1;
  }
  X509NamePtr name(X509_NAME_new());
  if (!name) {
    std::fputs("Failed to create X509_NAME object\n", stderr);
    return -1;
  }
  if (!addSubjectRows(name.get())) return -1;
  if (X509_REQ_set_subject_name(req.get(), name.get()) != 1) {
    std::fputs("Error adding subject to request", stderr);
    return -1;
  }
  if (!addAltNameRequest(req.get(), fqdn)) return -1;
  // Signing comes last because the signature covers the subject, key and extensions set above; a
  // later change would make generate_cert reject the request.
  if (X509_REQ_sign(req.get(), key.get(), signatureDigest()) <= 0) {
    std::fputs("Error signing request", stderr);
    return -1;
  }

  // Opened only once the request is complete, so earlier failures leave an existing csrfile
  // untouched.
  FilePtr out(std::fopen(csrfile, "w"));
  if (!out) {
    std::fputs("Error writing to request file\n", stderr);
    return -1;
  }
  const bool written = PEM_write_X509_REQ(out.get(), req.get()) == 1;
  if (!closeWritten(std::move(out)) || !written) {
    std::fputs("Error while writing request\n", stderr);
    return -1;
  }
  return 1;
}

int generate_cert(const char *certfile, const char *csrfile) {
  X509ReqPtr req = readRequest(csrfile);
  if (!req) return -1;
  // get0: the request keeps the key.
  EVP_PKEY *requestKey = X509_REQ_get0_pubkey(req.get());
  if (requestKey == nullptr) {
    std::fputs("Error getting public key from request\n", stderr);
    return -1;
  }
  // Shows that the request is unaltered and was signed with the private key matching the public
  // key it carries.
  if (X509_REQ_verify(req.get(), requestKey) != 1) {
    std::fputs("Error verifying signature on certificate\n", stderr);
    return -1;
  }
  X509Ptr caCert = readCaCertificate();
  if (!caCert) return -1;
  EvpPkeyPtr caKey = readCaKey();
  if (!caKey) return -1;
  if (X509_REQ_get_subject_name(req.get()) == nullptr) {
    std::fputs("Error getting subject name from request\n", stderr);
    return -1;
  }
  // This stack is a new one that we own, while altName below points into it. It must live until
  // X509_add_ext has made its copy.
  X509ExtStackPtr requestExtensions(X509_REQ_get_extensions(req.get()));
  if (!requestExtensions || sk_X509_EXTENSION_num(requestExtensions.get()) <= 0) {
    std::fputs("Error getting the request's extensions\n", stderr);
    return -1;
  }
  X509_EXTENSION *altName = findAltName(requestExtensions.get());

  X509Ptr cert(X509_new());
  if (!cert) {
    std::fputs("Error creating X509 object\n", stderr);
    return -1;
  }
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  if (X509_set_version(cert.get(), 2) != 1) {
    std::fputs("Error settin certificate version\n", stderr);
    return -1;
  }
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  if (!setSubjectAndIssuer(cert.get(), req.get(), caCert.get())) return -1;
  // Must precede addTableExtensions, which hashes this key for subjectKeyIdentifier.
  if (X509_set_pubkey(cert.get(), requestKey) != 1) {
    std::fputs("Error setting public key of the certificate\n", stderr);
    return -1;
  }
  if (!setValidity(cert.get())) return -1;
  if (!addTableExtensions(cert.get(), caCert.get())) return -1;
  // A request without a subjectAltName is refused even if it has other extensions; those others
  // are not carried over.
  if (altName == nullptr || X509_add_ext(cert.get(), altName, -1) != 1) {
    std::fputs("Error adding subjectAltName to certificate\n", stderr);
    return -1;
  }
  // Signed after the last field is set, since the signature covers them all.
  if (X509_sign(cert.get(), caKey.get(), signatureDigest()) <= 0) {
    std::fputs("Error signing certificate\n", stderr);
    return -1;
  }
  // certfile is first touched here, so a failure in any step above leaves it unchanged.
  return appendCertificate(certfile, cert.get()) ? 1 : -1;
}

EVP_PKEY *read_rsa_key_from_pem_file(const char *filename) {
  if (filename == nullptr || filename[0] == '\0') {
    std::fputs("Cant read rsa from null file\n", stderr);
    return nullptr;
  }
  FilePtr file = openForReading(filename);
  if (!file) return nullptr;
  // Empties the error queue so that the check below sees only what this read has queued.
  ERR_clear_error();
  EvpPkeyPtr key(PEM_read_PrivateKey(file.get(), nullptr, noPassphrase, nullptr));
  if (!key && ERR_GET_REASON(ERR_peek_last_error()) == ERR_R_MALLOC_FAILURE) {
    std::fputs("Unable to alloc RSA\n", stderr);
  }
  // A key of another type, such as EC, is freed by its handle and reported as null, without a
  // message.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  return key.release();  // the caller owns the key
}
