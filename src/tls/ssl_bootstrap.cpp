// TLS bootstrap: library set-up, the lock table, the process's identity on
// first use and the process-wide TLS context.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tarn/ssl_utils.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "fqdn.h"

SSL_CTX *ctx = nullptr;

namespace {

constexpr const char *kCaFile = "orrery.pem";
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

// Issuance writes beside the target under a fresh name, so an interrupted
// run never leaves a half-written identity that later runs would take as
// final. The name is unpredictable and made by this call alone (O_EXCL
// refuses anything already there, a planted link included); the issuance
// steps then write into the file it names. Empty after printing why when no
// name could be had.
std::string createPendingFile(const char *target, mode_t mode) {
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char random[6];
    if (RAND_bytes(random, sizeof random) != 1) break;
    char suffix[2 * sizeof random + 1];  // two hex digits a byte, and the NUL
    for (size_t i = 0; i < sizeof random; ++i) {
      std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    }
    std::string name = std::string(target) + ".tmp." + suffix;
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      close(fd);
      return name;
    }
    if (errno != EEXIST) {
      std::fprintf(stderr, "init_ssl_stuff: cannot create %s: %s\n", name.c_str(),
                   std::strerror(errno));
      return {};
    }
  }
  std::fprintf(stderr, "init_ssl_stuff: cannot create a temporary file beside %s\n", target);
  return {};
}

// An advisory lock on a file beside the key file, held from the check for an
// existing identity until the context has loaded it: concurrent first runs
// in one directory then issue one identity, and no run can load the
// certificate of one issuance with the key of another. The file goes when
// the lock does; a run that locked a file removed meanwhile tries again on
// the new one. Where no lock file can be made (a read-only directory, which
// could not take a new identity either) the bootstrap runs without.
class IdentityLock {
 public:
  explicit IdentityLock(std::string path) : path_(std::move(path)) {
    constexpr int kAttempts = 64;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return;
      int locked = -1;
      do {
        locked = flock(fd, LOCK_EX);
      } while (locked != 0 && errno == EINTR);
      struct stat held {};
      struct stat named {};
      if (locked == 0 && fstat(fd, &held) == 0 && lstat(path_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        fd_ = fd;
        return;
      }
      close(fd);
      if (locked != 0) return;
    }
  }
  ~IdentityLock() {
    if (fd_ < 0) return;
    // Removed while still held, so that no run locks a file on its way out.
    unlink(path_.c_str());
    close(fd_);
  }
  IdentityLock(const IdentityLock &) = delete;
  IdentityLock &operator=(const IdentityLock &) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

bool moveIntoPlace(const std::string &from, const char *to) {
  if (std::rename(from.c_str(), to) == 0) return true;
  std::fprintf(stderr, "init_ssl_stuff: cannot rename %s to %s: %s\n", from.c_str(), to,
               std::strerror(errno));
  return false;
}

bool issueIdentity(const char *fqdn, const char *certfile, const char *csrfile) {
  // The key file is the owner's alone; the request gets the mode a plain
  // fopen would give it.
  const std::string pendingCert = createPendingFile(certfile, S_IRUSR | S_IWUSR);
  if (pendingCert.empty()) return false;
  const std::string pendingCsr = createPendingFile(csrfile, 0666);
  if (pendingCsr.empty()) {
    std::remove(pendingCert.c_str());
    return false;
  }
  // The certificate file moves last: its presence is what marks the
  // identity as complete.
  const bool issued = make_private_key(pendingCert.c_str()) >= 0 &&
                      create_cert_request(fqdn, pendingCert.c_str(), pendingCsr.c_str()) >= 0 &&
                      generate_cert(pendingCert.c_str(), pendingCsr.c_str()) >= 0 &&
                      moveIntoPlace(pendingCsr, csrfile) && moveIntoPlace(pendingCert, certfile);
  if (!issued) {
    std::remove(pendingCert.c_str());
    std::remove(pendingCsr.c_str());
  }
  return issued;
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
    std::fputs("init_ssl_stuff: no FQDN\n", stderr);
    return -1;
  }
  if (isMissing(certfile)) {
    std::fputs("init_ssl_stuff: no certfile\n", stderr);
    return -1;
  }
  if (isMissing(csrfile)) {
    std::fputs("init_ssl_stuff: no csrfile\n", stderr);
    return -1;
  }
  // A failed lock table is reported by THREAD_setup and does not stop us.
  THREAD_setup();
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  seed_prng();
  if (!canOpenForReading(kCaFile)) {
    std::fputs("Cannot find orrery.pem\n", stderr);
    return -1;
  }
  const IdentityLock lock(std::string(certfile) + ".lock");
  // An existing file is used as it is, whatever it holds.
  if (!canOpenForReading(certfile) && !issueIdentity(fqdn, certfile, csrfile)) return -1;
  if (initialize_ssl_ctx(certfile) < 0) return -1;
  return 1;
}

int initialize_ssl_ctx(const char *keyfile) {
  // The codes reported below are then this call's, not earlier leftovers.
  ERR_clear_error();
  ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    std::fprintf(stderr, "initialize_ssl_ctx: cannot create the TLS context, %ld\n",
                 firstQueuedError());
    return -1;
  }
  // An encrypted key in an existing file fails to load instead of waiting
  // for a pass phrase on the terminal.
  SSL_CTX_set_default_passwd_cb(ctx, [](char *, int, int, void *) { return -1; });
  // SSL 2 is never negotiated; the protocol floor below goes further.
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2);
  if (!pinProtocolFloor(ctx)) {
    std::fprintf(stderr, "initialize_ssl_ctx: cannot set the protocol version, %ld\n",
                 firstQueuedError());
    return -1;
  }
  if (isMissing(keyfile) || SSL_CTX_use_certificate_chain_file(ctx, keyfile) != 1) {
    std::fprintf(stderr, "Failed to load cert file, %ld\n", firstQueuedError());
    ERR_print_errors_fp(stderr);
    return -1;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyfile, SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "Failed to load private key file, %ld\n", firstQueuedError());
    return -1;
  }
  if (SSL_CTX_load_verify_locations(ctx, kCaFile, nullptr) != 1) {
    std::fprintf(stderr, "Failed to load CA file, %ld\n", firstQueuedError());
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
    std::fputs("malloc of mutex space failed\n", stderr);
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
    std::fputs("get_fqdn: invalid args\n", stderr);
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
