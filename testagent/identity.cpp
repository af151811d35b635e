// The agent's certificates: a throw-away CA for demos, and the agent's own
// certificate issued at start from a CA file.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "agent.h"

namespace tarn::agent {

namespace {

using detail::EvpPkeyPtr;
using detail::FilePtr;
using detail::SslCtxPtr;
using detail::X509ExtPtr;
using detail::X509Ptr;

// Seconds, the unit that X509_gmtime_adj expects in newCertificate.
constexpr long kOneDay = 24L * 60 * 60;
constexpr long kTenYears = 3650 * kOneDay;

// Also empties OpenSSL's error queue onto stderr, so the cause follows the message. The result is
// always false, which lets a bool function return the call itself; makeServerContext returns its
// null pointer separately.
bool fail(const char *what) {
  std::fprintf(stderr, "tarn_test_agent: %s\n", what);
  ERR_print_errors_fp(stderr);
  return false;
}

// Builds one extension from OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag. cert must already hold its public key, because the value "hash" is computed from
// it, and must not be signed yet, because the signature covers the extensions.
bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  // X509_add_ext stores a copy.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool setName(X509_NAME *name, const char *organization, const char *commonName) {
  const auto *org = reinterpret_cast<const unsigned char *>(organization);
  const auto *cn = reinterpret_cast<const unsigned char *>(commonName);
  return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1;
}

// A certificate for key with the given subject, valid from a minute ago for
// `lifetime` seconds; the caller sets issuer, extensions and signature.
X509Ptr newCertificate(EVP_PKEY *key, const char *commonName, long serial, long lifetime) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero, so 2 means X.509 v3, which extensions require. Both dates
  // are offsets from now: with a lifetime of 86400 the certificate is valid for 86460 seconds in
  // all, and the minute in the past allows for a client whose clock runs slightly behind.
  if (X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetime) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1 ||
      !setName(X509_get_subject_name(cert.get()), "Orrery test agent", commonName)) {
    return nullptr;
  }
  return cert;
}

struct Credentials {
  X509Ptr cert;
  EvpPkeyPtr key;
};

// The first certificate and the first private key of a CA file, in either
// order; the key block is not encrypted.
Credentials readCaFile(const std::string &path) {
  Credentials ca;
  FilePtr certIn(std::fopen(path.c_str(), "r"));
  if (!certIn) return ca;
  ca.cert.reset(PEM_read_X509(certIn.get(), nullptr, nullptr, nullptr));
  // Opened a second time to search from the top again: PEM reading skips blocks of other types, so
  // finding the certificate may already have passed a key that stands before it.
  FilePtr keyIn(std::fopen(path.c_str(), "r"));
  if (!keyIn) return ca;
  ca.key.reset(PEM_read_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
  return ca;
}

// ca must hold both cert and key. The result is filled at the very end, so a non-null cert means
// that the key is there too.
Credentials issueAgentIdentity(const Credentials &ca) {
  Credentials own;
  EvpPkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return own;
  X509Ptr cert =
      newCertificate(key.get(), "localhost", static_cast<long>(std::time(nullptr)), kOneDay);
  // The signature comes last, since it covers the issuer name and the extensions set before it.
  // X509_sign returns the signature's length, hence the test against zero.
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get())) != 1 ||
      !addExtension(cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), ca.cert.get(), NID_subject_alt_name,
                    "DNS:localhost,IP:127.0.0.1") ||
      X509_sign(cert.get(), ca.key.get(), EVP_sha256()) <= 0) {
    return own;
  }
  own.cert = std::move(cert);
  own.key = std::move(key);
  return own;
}

}  // namespace

bool makeCaFile(const std::string &dir) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  EvpPkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return fail("cannot generate the CA key");
  X509Ptr cert = newCertificate(key.get(), "Orrery test CA", 1, kTenYears);
  // Self-signed: the certificate is its own issuer, so its subject name is copied into the issuer
  // field and its own key signs.
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      !addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return fail("cannot make the CA certificate");
  }
  const std::string path = (std::filesystem::path(dir) / "orrery.pem").string();
  FilePtr out(std::fopen(path.c_str(), "w"));
  if (!out) return fail("cannot write orrery.pem");
  // Both blocks go into one file, the key without a cipher, which is the form readCaFile expects.
  if (PEM_write_X509(out.get(), cert.get()) != 1 ||
      PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("cannot write orrery.pem");
  }
  return true;
}

// trustFile decides which clients are accepted, issuerFile signs the agent's own certificate; the
// two may be the same file. Every call issues a new key and certificate.
SslCtxPtr makeServerContext(const std::string &trustFile, const std::string &issuerFile,
                            const TlsOptions &tls) {
  const Credentials ca = readCaFile(issuerFile);
  if (!ca.cert || !ca.key) {
    fail("cannot read the issuing CA's certificate and key");
    return nullptr;
  }
  const Credentials own = issueAgentIdentity(ca);
  if (!own.cert) {
    fail("cannot issue the agent's certificate");
    return nullptr;
  }
  SslCtxPtr server(SSL_CTX_new(TLS_server_method()));
  if (!server) {
    fail("cannot create the TLS context");
    return nullptr;
  }
  // The same floor as the client's, whatever the system configuration says.
  SSL_CTX_set_security_level(server.get(), 2);
  SSL_CTX_set_min_proto_version(server.get(), TLS1_2_VERSION);
  if (tls.tls12Only) SSL_CTX_set_max_proto_version(server.get(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(server.get(), SSL_SESS_CACHE_OFF);
  // One ticket, as servers send by default: it tells a TLS 1.3 client at
  // once that its certificate was accepted.
  SSL_CTX_set_num_tickets(server.get(), tls.noTickets ? 0 : 1);
  // OpenSSL takes its own references to the certificate and key, so own may be destroyed on
  // return. The certificate goes in first, and the key is then checked against it.
  if (SSL_CTX_use_certificate(server.get(), own.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(server.get(), own.key.get()) != 1 ||
      SSL_CTX_load_verify_locations(server.get(), trustFile.c_str(), nullptr) != 1) {
    fail("cannot load the agent's credentials or trust store");
    return nullptr;
  }
  // Asks each client for a certificate that chains to trustFile; without the second flag a client
  // that sends none would still be let in.
  SSL_CTX_set_verify(server.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return server;
}

}  // namespace tarn::agent
