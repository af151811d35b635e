/*
 * Builds X.509 certificates in memory with OpenSSL and writes them as PEM files that hold a
 * certificate and its private key. makeTestCa makes a self-signed CA; issueCertificate reads such
 * a file back and signs a peer certificate with it, so the CA file must exist first. Both return
 * an empty string on success, otherwise a message with the OpenSSL error queue appended. Keys are
 * cached by role, so all peer certificates of one process share a key pair.
 */
#include "support/test_ca.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "handles.h"

namespace tarn::test {

namespace {

using detail::BioPtr;
using detail::EvpPkeyPtr;
using detail::X509ExtPtr;
using detail::X509Ptr;

constexpr long kDaySeconds = 24L * 60 * 60;

enum class KeyRole { primaryCa, otherCa, peer };

// Empties the calling thread's OpenSSL error queue into the message, oldest entry first, so a
// later failure does not report these entries again.
std::string withOpensslErrors(std::string what) {
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    what += "; ";
    what += text;
  }
  return what;
}

// The key of a role, made on first use and kept for the process. Returns a
// borrowed pointer, or null.
EVP_PKEY *keyFor(KeyRole role) {
  static std::mutex guard;
  static std::map<KeyRole, EvpPkeyPtr> keys;
  // The lock is held while a key is generated, so two threads asking for one role cannot make two
  // keys. A failed generation leaves the entry null, and the next call tries again.
  const std::lock_guard<std::mutex> lock(guard);
  EvpPkeyPtr &key = keys[role];
  if (!key) key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  return key.get();
}

long nextSerial() {
  static std::atomic<long> serial{1000};
  // The first certificate gets 1001. Numbers must differ because issuer and serial together
  // identify a certificate.
  return ++serial;
}

bool addName(X509_NAME *name, const char *field, const std::string &value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1,
                                    0) == 1;
}

bool addExtension(X509 *cert, X509 *issuer, const char *name, const std::string &value) {
  // The context lets computed values read the certificates: "hash" needs the subject's public key,
  // and "keyid" needs the issuer's key identifier. Both must be in place before the call.
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509ExtPtr extension(X509V3_EXT_nconf(nullptr, &context, name, value.c_str()));
  // X509_add_ext stores a copy, so the handle still frees the original.
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// A version 3 certificate with subject CN=commonName, O=Tarn Tests and the
// given validity, not yet signed; the issuer name is set by the caller.
X509Ptr newCertificate(const std::string &commonName, EVP_PKEY *key, long notBeforeOffset,
                       long notAfterOffset) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_NAME *subject = X509_get_subject_name(cert.get());
  // Versions count from zero, so 2 means version 3, which extensions require. The offsets are
  // seconds from now, negative for the past.
  const bool ok = X509_set_version(cert.get(), 2) == 1 &&
                  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), nextSerial()) == 1 &&
                  addName(subject, "O", "Tarn Tests") && addName(subject, "CN", commonName) &&
                  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeOffset) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterOffset) != nullptr &&
                  X509_set_pubkey(cert.get(), key) == 1;
  return ok ? std::move(cert) : nullptr;
}

bool writePem(const std::filesystem::path &path, const BioPtr &content) {
  BioPtr file(BIO_new_file(path.c_str(), "w"));
  if (!file) return false;
  char *data = nullptr;
  // data points into the memory BIO and stays valid only while content lives unchanged.
  const long length = BIO_get_mem_data(content.get(), &data);
  return BIO_write(file.get(), data, static_cast<int>(length)) == length &&
         BIO_flush(file.get()) == 1;
}

struct CaPair {
  X509Ptr cert;
  EvpPkeyPtr key;
};

std::string readCa(const std::filesystem::path &caDir, CaPair &ca) {
  const std::filesystem::path caFile = caDir / kTestCaFileName;
  // Two passes, because the blocks may come in either order.
  BioPtr certIn(BIO_new_file(caFile.c_str(), "r"));
  if (certIn) ca.cert.reset(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  if (!ca.cert) return withOpensslErrors("cannot read the CA certificate from " + caFile.string());
  BioPtr keyIn(BIO_new_file(caFile.c_str(), "r"));
  // With user data and no callback, the library takes the data as the pass
  // phrase; it is ignored for an unencrypted key.
  if (keyIn) {
    ca.key.reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr,
                                         const_cast<char *>(kTestCaPassphrase)));
  }
  if (!ca.key) return withOpensslErrors("cannot read the CA key from " + caFile.string());
  return "";
}

}  // namespace

std::string makeTestCa(const std::filesystem::path &dir, const TestCaOptions &options) {
  const bool primary = options.identity == TestCaIdentity::primary;
  EVP_PKEY *key = keyFor(primary ? KeyRole::primaryCa : KeyRole::otherCa);
  if (key == nullptr) return withOpensslErrors("cannot generate the CA key");
  const std::string name = primary ? "Tarn Test CA" : "Tarn Other Test CA";
  // A start one day in the past makes the certificate valid at once, even if another clock runs
  // slightly behind.
  X509Ptr cert = newCertificate(name, key, -kDaySeconds, 30 * 365 * kDaySeconds);
  // A self-signed certificate names itself as issuer. Signing comes last, because the signature
  // covers the name and the extensions.
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      !addExtension(cert.get(), cert.get(), "basicConstraints", "critical,CA:TRUE") ||
      !addExtension(cert.get(), cert.get(), "keyUsage", "critical,keyCertSign,cRLSign") ||
      !addExtension(cert.get(), cert.get(), "subjectKeyIdentifier", "hash") ||
      X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return withOpensslErrors("cannot build the CA certificate");
  }

  BioPtr pem(BIO_new(BIO_s_mem()));
  auto writeKey = [&] {
    if (!options.encryptedWithPassphrase) {
      return PEM_write_bio_PrivateKey(pem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    }
    return PEM_write_bio_PKCS8PrivateKey(pem.get(), key, EVP_aes_256_cbc(), kTestCaPassphrase,
                                         static_cast<int>(std::strlen(kTestCaPassphrase)), nullptr,
                                         nullptr) == 1;
  };
  auto writeCert = [&] { return PEM_write_bio_X509(pem.get(), cert.get()) == 1; };
  // The order of the two calls sets the order of the blocks, and && stops at the first failure.
  const bool encoded =
      pem && (options.keyFirst ? writeKey() && writeCert() : writeCert() && writeKey());
  if (!encoded) return withOpensslErrors("cannot encode the CA file");
  // A failure here needs no check of its own: opening the file in a missing directory then fails
  // and gives the message.
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  if (!writePem(dir / kTestCaFileName, pem)) {
    return withOpensslErrors("cannot write " + (dir / kTestCaFileName).string());
  }
  return "";
}

std::string issueCertificate(const std::filesystem::path &caDir,
                             const std::filesystem::path &outPem, const std::string &commonName,
                             const PeerCertOptions &options) {
  CaPair ca;
  if (std::string error = readCa(caDir, ca); !error.empty()) return error;
  EVP_PKEY *key = keyFor(KeyRole::peer);
  if (key == nullptr) return withOpensslErrors("cannot generate the peer key");

  // With expired, validity runs from 48 hours ago to 24 hours ago, so it is a proper span that has
  // ended.
  const long notBefore = options.expired ? -2 * kDaySeconds : -kDaySeconds;
  const long notAfter = options.expired ? -kDaySeconds : 365 * kDaySeconds;
  X509Ptr cert = newCertificate(commonName, key, notBefore, notAfter);
  // The issuer name must equal the CA's subject, or a verifier would not find the CA.
  bool built = cert && X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get())) == 1;
  if (built && options.withExtensions) {
    built =
        addExtension(cert.get(), ca.cert.get(), "basicConstraints", "CA:FALSE") &&
        addExtension(cert.get(), ca.cert.get(), "keyUsage", "digitalSignature,keyEncipherment") &&
        addExtension(cert.get(), ca.cert.get(), "subjectKeyIdentifier", "hash") &&
        addExtension(cert.get(), ca.cert.get(), "authorityKeyIdentifier", "keyid") &&
        addExtension(cert.get(), ca.cert.get(), "subjectAltName", "DNS:" + commonName);
  }
  // As for the CA, the signature comes after the last change, but here it is made with the CA's
  // key and not the certificate's own.
  if (!built || X509_sign(cert.get(), ca.key.get(), EVP_sha256()) <= 0) {
    return withOpensslErrors("cannot build the certificate for " + commonName);
  }

  BioPtr pem(BIO_new(BIO_s_mem()));
  // The peer key is written without encryption, so the one file serves as both key file and
  // certificate file and opens without a pass phrase.
  if (!pem ||
      PEM_write_bio_PrivateKey(pem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(pem.get(), cert.get()) != 1) {
    return withOpensslErrors("cannot encode " + outPem.string());
  }
  if (!writePem(outPem, pem)) return withOpensslErrors("cannot write " + outPem.string());
  return "";
}

}  // namespace tarn::test
