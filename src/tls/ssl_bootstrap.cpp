// TLS bootstrap: library set-up, the lock table, the process's identity on
// first use (issued in ssl_identity.cpp) and the process-wide TLS context.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <tarn/ssl_utils.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "ca_file.h"
#include "diag_sink.h"
#include "fqdn.h"
#include "handles.h"
#include "ssl_identity.h"

SSL_CTX *ctx = nullptr;

namespace {

using tarn::detail::kCaFile;

constexpr const char *kRandomSource = "/dev/urandom";
constexpr long kRandomSeedBytes = 64;
constexpr size_t kNameBufferSize = 128;
constexpr int kMinFqdnBuffer = 32;

std::unique_ptr<pthread_mutex_t[]> mutex_buf;
int mutexCount = 0;

bool isMissing(const char *text) { return text == nullptr || text[0] == '\0'; }

bool canOpenForReading(const char *path) {
  FILE *file = std::fopen(path, "r");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

std::string readWhole(const char *path) {
  std::string text;
  tarn::detail::FilePtr file(std::fopen(path, "r"));
  if (!file) {
    // Queued as the library's own file loading would, for the lines below.
    ERR_raise_data(ERR_LIB_SYS, errno, "calling fopen(%s, r)", path);
    return text;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  return text;
}

tarn::detail::BioPtr memoryOf(const std::string &text) {
  return tarn::detail::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The first certificate is ours, the further ones its chain.
bool useCertificateChain(SSL_CTX *context, const std::string &pem) {
  tarn::detail::BioPtr in = memoryOf(pem);
  if (!in) return false;
  tarn::detail::X509Ptr cert(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    // Queued as the library's own chain-file loading queues it.
    ERR_raise(ERR_LIB_SSL, ERR_R_PEM_LIB);
    return false;
  }
  if (SSL_CTX_use_certificate(context, cert.get()) != 1) return false;
  SSL_CTX_clear_chain_certs(context);
  for (;;) {
    tarn::detail::X509Ptr next(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!next) break;
    // add0 takes the certificate.
    if (SSL_CTX_add0_chain_cert(context, next.get()) != 1) return false;
    next.release();
  }
  // The end of the file reads as "no start line": not an error.
  if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) ERR_clear_error();
  return true;
}

bool usePrivateKey(SSL_CTX *context, const std::string &pem) {
  tarn::detail::BioPtr in = memoryOf(pem);
  if (!in) return false;
  // An encrypted key fails to load instead of waiting for a pass phrase.
  tarn::detail::EvpPkeyPtr key(PEM_read_bio_PrivateKey(
      in.get(), nullptr, [](char *, int, int, void *) { return -1; }, nullptr));
  return key && SSL_CTX_use_PrivateKey(context, key.get()) == 1;
}

long firstQueuedError() { return static_cast<long>(ERR_get_error()); }

// Fixed here rather than left to the system configuration, so that every
// machine negotiates the same way and no configuration file can weaken it.
bool pinProtocolFloor(SSL_CTX *context) {
  SSL_CTX_set_security_level(context, 2);
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
}

}  // namespace

int init_ssl_stuff(const char *fqdn, const char *certfile, const char *csrfile) {
  if (isMissing(fqdn)) {
    tarn::detail::diagPuts("init_ssl_stuff: no FQDN\n", stderr);
    return -1;
  }
  if (isMissing(certfile)) {
    tarn::detail::diagPuts("init_ssl_stuff: no certfile\n", stderr);
    return -1;
  }
  if (isMissing(csrfile)) {
    tarn::detail::diagPuts("init_ssl_stuff: no csrfile\n", stderr);
    return -1;
  }
  // A failed lock table is reported by THREAD_setup and does not stop us.
  THREAD_setup();
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  seed_prng();
  if (!canOpenForReading(kCaFile)) {
    tarn::detail::diagPuts("Cannot find orrery.pem\n", stderr);
    return -1;
  }
  // An existing file is used as it is, whatever it holds, and without the
  // lock: identities are renamed into place whole.
  if (!canOpenForReading(certfile)) {
    switch (tarn::detail::provideIdentity(fqdn, certfile, csrfile, false, false)) {
      case tarn::detail::IdentityOutcome::present:
      case tarn::detail::IdentityOutcome::issued:
        break;
      case tarn::detail::IdentityOutcome::lockTimeout:
        tarn::detail::diagPrintf(stderr, "init_ssl_stuff: %s.lock is held by another run\n",
                                 certfile);
        return -1;
      case tarn::detail::IdentityOutcome::requested:
      case tarn::detail::IdentityOutcome::failed:
        return -1;
    }
  }
  if (initialize_ssl_ctx(certfile) < 0) return -1;
  return 1;
}

int initialize_ssl_ctx(const char *keyfile) {
  // The codes reported below are then this call's, not earlier leftovers.
  ERR_clear_error();
  ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    tarn::detail::diagPrintf(stderr, "initialize_ssl_ctx: cannot create the TLS context, %ld\n",
                             firstQueuedError());
    return -1;
  }
  // An encrypted key in an existing file fails to load instead of waiting
  // for a pass phrase on the terminal.
  SSL_CTX_set_default_passwd_cb(ctx, [](char *, int, int, void *) { return -1; });
  // SSL 2 is never negotiated; the protocol floor below goes further.
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2);
  if (!pinProtocolFloor(ctx)) {
    tarn::detail::diagPrintf(stderr, "initialize_ssl_ctx: cannot set the protocol version, %ld\n",
                             firstQueuedError());
    return -1;
  }
  // One read of the file gives both the certificate and the key, so that a
  // renewal renaming a new identity into place meanwhile cannot pair one
  // identity's certificate with the other's key.
  const std::string identity = isMissing(keyfile) ? std::string() : readWhole(keyfile);
  if (isMissing(keyfile) || !useCertificateChain(ctx, identity)) {
    tarn::detail::diagPrintf(stderr, "Failed to load cert file, %ld\n", firstQueuedError());
    tarn::detail::diagPrintTlsErrors(stderr);
    return -1;
  }
  if (!usePrivateKey(ctx, identity)) {
    tarn::detail::diagPrintf(stderr, "Failed to load private key file, %ld\n", firstQueuedError());
    return -1;
  }
  if (SSL_CTX_load_verify_locations(ctx, kCaFile, nullptr) != 1) {
    tarn::detail::diagPrintf(stderr, "Failed to load CA file, %ld\n", firstQueuedError());
    return -1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return 1;
}

int terminate_ssl_stuff(void) {
  THREAD_cleanup();
  return 0;
}

// The TLS library locks by itself and identifies threads on its own, so the
// table is kept for its results and messages while nothing is registered.
int THREAD_setup(void) {
  if (mutex_buf) return 1;  // a second bootstrap keeps the table it has
  const int count = CRYPTO_num_locks();
  std::unique_ptr<pthread_mutex_t[]> table(new (std::nothrow) pthread_mutex_t[count]);
  if (!table) {
    tarn::detail::diagPuts("malloc of mutex space failed\n", stderr);
    return -1;
  }
  for (int i = 0; i < count; ++i) pthread_mutex_init(&table[i], nullptr);
  mutex_buf = std::move(table);
  mutexCount = count;
  return 1;
}

int THREAD_cleanup(void) {
  if (!mutex_buf) return 0;
  for (int i = 0; i < mutexCount; ++i) pthread_mutex_destroy(&mutex_buf[i]);
  mutex_buf.reset();
  mutexCount = 0;
  return 1;
}

int seed_prng(void) {
  // A pool the library cannot top up from the file is still seeded by it.
  RAND_load_file(kRandomSource, kRandomSeedBytes);
  return 1;
}

int get_fqdn(char *fqdn, int maxlen) {
  if (fqdn == nullptr || maxlen < kMinFqdnBuffer) {
    tarn::detail::diagPuts("get_fqdn: invalid args\n", stderr);
    return -1;
  }
  fqdn[0] = '\0';
  // One byte of each buffer stays NUL even when a name fills its limit.
  char host[kNameBufferSize] = {};
  if (gethostname(host, kNameBufferSize - 1) != 0) return -1;
  char domain[kNameBufferSize] = {};
  // Whatever the call leaves in the buffer counts, as the host's own setting.
  [[maybe_unused]] const int unexamined = getdomainname(domain, kNameBufferSize - 1);
  tarn::detail::composeFqdn(host, domain, fqdn, static_cast<std::size_t>(maxlen));
  return 1;
}

int get_home_dir(const char * /*myname*/, char * /*dirname*/, int /*maxlen*/) { return -1; }
