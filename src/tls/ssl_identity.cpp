// The process's own identity beyond the bootstrap's first use: the lock that
// one directory's runs share, issuance into pending files written through the
// descriptors that created them, renewal, stations without the CA key, and
// the check of an existing identity against the CA file.
#include "ssl_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509_vfy.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tarn/ssl_utils.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "diag_sink.h"
#include "handles.h"
#include "issuance.h"
#include "temp_files.h"

namespace tarn::detail {

namespace {

constexpr const char *kCaFile = "orrery.pem";
// A pending file that has not changed for this long belongs to a run that
// ended without cleaning up: issuance itself takes well under a second.
constexpr auto kStaleAfter = std::chrono::minutes(1);
constexpr auto kLockPollInterval = std::chrono::milliseconds(50);

std::atomic<int> lockWaitSeconds{0};
std::atomic<IdentityLockWaitHook> lockWaitHook{nullptr};

std::string directoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// An advisory lock on a file beside the key file, held while an identity is
// issued or replaced: concurrent first runs in one directory then issue one
// identity. The file goes when the lock does; a run that locked a file
// removed meanwhile tries again on the new one. Where no lock file can be
// made (a read-only directory, which could not take a new identity either)
// the caller runs without.
class IdentityLock {
 public:
  explicit IdentityLock(std::string path) : path_(std::move(path)) {
    constexpr int kAttempts = 64;
    for (int attempt = 0; attempt < kAttempts && !timedOut_; ++attempt) {
      const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return;
      const bool locked = lock(fd);
      struct stat held {};
      struct stat named {};
      if (locked && fstat(fd, &held) == 0 && lstat(path_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        fd_ = fd;
        registerTemporaryFile(path_.c_str());
        return;
      }
      close(fd);
      if (!locked) return;
    }
  }
  ~IdentityLock() {
    if (fd_ < 0) return;
    // Forgotten first: a handler must never remove a lock file that another
    // run made after ours went. Removed while still held, so that no run
    // locks a file on its way out.
    forgetTemporaryFile(path_.c_str());
    unlink(path_.c_str());
    close(fd_);
  }
  IdentityLock(const IdentityLock &) = delete;
  IdentityLock &operator=(const IdentityLock &) = delete;

  bool timedOut() const { return timedOut_; }

 private:
  // Tries without blocking first, so that a wait is announced and bounded.
  bool lock(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    if (!announced_) {
      announced_ = true;
      if (const IdentityLockWaitHook hook = lockWaitHook.load(); hook != nullptr) {
        hook(path_.c_str());
      }
      const int seconds = lockWaitSeconds.load();
      if (seconds > 0) deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
    if (deadline_ == std::chrono::steady_clock::time_point::max()) {
      int result = -1;
      do {
        result = flock(fd, LOCK_EX);
      } while (result != 0 && errno == EINTR);
      return result == 0;
    }
    // flock has no time-out of its own, and a timer signal is the
    // program's to set, not ours.
    for (;;) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK) return false;
      if (std::chrono::steady_clock::now() >= deadline_) {
        timedOut_ = true;
        return false;
      }
      std::this_thread::sleep_for(kLockPollInterval);
    }
  }

  std::string path_;
  int fd_ = -1;
  bool announced_ = false;
  bool timedOut_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

// A file beside target under a fresh, unpredictable name, made by this call
// alone (O_EXCL refuses anything already there, a planted link included) and
// written only through the descriptor that made it, so no name can be
// swapped under the writer.
class PendingFile {
 public:
  PendingFile(const char *target, mode_t mode) {
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      unsigned char random[6];
      if (RAND_bytes(random, sizeof random) != 1) break;
      char suffix[2 * sizeof random + 1];  // two hex digits a byte, and the NUL
      for (size_t i = 0; i < sizeof random; ++i) {
        std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
      }
      std::string name = std::string(target) + ".tmp." + suffix;
      const int fd = createTemporaryFile(name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        name_ = std::move(name);
        // fdopen takes the descriptor; the key file gets owner-only bits
        // whatever the umask left.
        if ((mode & 077) != 0 || fchmod(fd, mode) == 0) file_.reset(fdopen(fd, "w"));
        if (!file_) {
          tarn::detail::diagPrintf(stderr, "init_ssl_stuff: cannot write %s: %s\n", name_.c_str(),
                                   std::strerror(errno));
          ::close(fd);
        }
        return;
      }
      if (errno != EEXIST) {
        tarn::detail::diagPrintf(stderr, "init_ssl_stuff: cannot create %s: %s\n", name.c_str(),
                                 std::strerror(errno));
        return;
      }
    }
    tarn::detail::diagPrintf(stderr, "init_ssl_stuff: cannot create a temporary file beside %s\n",
                             target);
  }
  ~PendingFile() {
    if (name_.empty()) return;
    file_.reset();
    unlink(name_.c_str());
    forgetTemporaryFile(name_.c_str());
  }
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;

  FILE *file() const { return file_.get(); }

  // Flushes and closes the file: false after a line when anything written
  // did not reach it.
  bool close() {
    FILE *file = file_.release();
    if (file != nullptr && std::fclose(file) == 0) return true;
    tarn::detail::diagPrintf(stderr, "init_ssl_stuff: cannot write %s: %s\n", name_.c_str(),
                             std::strerror(errno));
    return false;
  }

  bool moveTo(const char *target) {
    if (std::rename(name_.c_str(), target) != 0) {
      tarn::detail::diagPrintf(stderr, "init_ssl_stuff: cannot rename %s to %s: %s\n",
                               name_.c_str(), target, std::strerror(errno));
      return false;
    }
    forgetTemporaryFile(name_.c_str());
    name_.clear();
    return true;
  }

 private:
  std::string name_;
  FilePtr file_;
};

// Removes what runs that were killed left of their pending files.
void removeStalePendingFiles(const char *certfile, const char *csrfile) {
  const std::string dir = directoryOf(certfile);
  DIR *listing = opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return;
  const std::string prefixes[] = {
      std::string(certfile).substr(dir.size()) + ".tmp.",
      std::string(csrfile).substr(directoryOf(csrfile).size()) + ".tmp."};
  const auto now = std::chrono::system_clock::now();
  while (const dirent *entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    bool pending = false;
    for (const std::string &prefix : prefixes) pending = pending || name.starts_with(prefix);
    struct stat st {};
    if (!pending || fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode)) {
      continue;
    }
    if (now - std::chrono::system_clock::from_time_t(st.st_mtime) > kStaleAfter) {
      unlinkat(dirfd(listing), entry->d_name, 0);
    }
  }
  closedir(listing);
}

bool writeRequest(FILE *file, X509_REQ *req) { return PEM_write_X509_REQ(file, req) == 1; }
bool writeCertificate(FILE *file, X509 *cert) { return PEM_write_X509(file, cert) == 1; }

// The replaced identity stays beside the new one as *.old.
bool keepAsOld(const char *path) {
  const std::string old = std::string(path) + ".old";
  if (std::rename(path, old.c_str()) == 0 || errno == ENOENT) return true;
  tarn::detail::diagPrintf(stderr, "init_ssl_stuff: cannot rename %s to %s: %s\n", path,
                           old.c_str(), std::strerror(errno));
  return false;
}

IdentityOutcome issueIntoPlace(const char *fqdn, const char *certfile, const char *csrfile,
                               bool renew, bool withCertificate) {
  PendingFile pendingCert(certfile, S_IRUSR | S_IWUSR);
  if (pendingCert.file() == nullptr) return IdentityOutcome::failed;
  // The request gets the mode a plain fopen would give it.
  PendingFile pendingCsr(csrfile, 0666);
  if (pendingCsr.file() == nullptr) return IdentityOutcome::failed;
  EvpPkeyPtr key = makeIdentityKey();
  if (!key) return IdentityOutcome::failed;
  if (!writeIdentityKey(pendingCert.file(), key.get())) {
    tarn::detail::diagPrintf(stderr, "make_private_key: cannot write the key to %s\n", certfile);
    return IdentityOutcome::failed;
  }
  X509ReqPtr req = buildCertRequest(fqdn, key.get());
  if (!req) return IdentityOutcome::failed;
  if (!writeRequest(pendingCsr.file(), req.get())) {
    tarn::detail::diagPuts("Error while writing request\n", stderr);
    return IdentityOutcome::failed;
  }
  if (withCertificate) {
    X509Ptr cert = signCertRequest(req.get());
    if (!cert) return IdentityOutcome::failed;
    if (!writeCertificate(pendingCert.file(), cert.get())) {
      tarn::detail::diagPuts("Error while writing certificate\n", stderr);
      return IdentityOutcome::failed;
    }
  }
  if (!pendingCert.close() || !pendingCsr.close()) return IdentityOutcome::failed;
  if (renew && (!keepAsOld(csrfile) || !keepAsOld(certfile))) return IdentityOutcome::failed;
  // The key file moves last: its presence is what marks the identity as
  // complete.
  if (!pendingCsr.moveTo(csrfile) || !pendingCert.moveTo(certfile)) return IdentityOutcome::failed;
  return withCertificate ? IdentityOutcome::issued : IdentityOutcome::requested;
}

// As the bootstrap has always asked: a file that cannot be opened for
// reading counts as missing.
bool canOpenForReading(const char *path) {
  FilePtr file(std::fopen(path, "r"));
  return file != nullptr;
}

bool exists(const char *path) {
  struct stat st {};
  return lstat(path, &st) == 0;
}

std::string readWhole(const char *path, int *sysErrno) {
  std::string text;
  FilePtr file(std::fopen(path, "r"));
  if (!file) {
    *sysErrno = errno;
    return text;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  if (std::ferror(file.get())) *sysErrno = errno != 0 ? errno : EIO;
  return text;
}

BioPtr memoryOf(const std::string &text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

time_t asTime(const ASN1_TIME *when) {
  struct tm broken {};
  if (when == nullptr || ASN1_TIME_to_tm(when, &broken) != 1) return 0;
  return timegm(&broken);
}

IdentityStatus statusOfVerifyError(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return IdentityStatus::expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return IdentityStatus::notYetValid;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return IdentityStatus::otherCa;
    default:
      return IdentityStatus::unverified;
  }
}

using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<&X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<&X509_STORE_CTX_free>>;
inline void freeCertStack(STACK_OF(X509) * certs) noexcept { sk_X509_pop_free(certs, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<&freeCertStack>>;

// Verifies cert, with the file's further certificates as its chain, against
// every certificate of the CA file, as the agent and the TLS context would.
void verifyAgainstCaFile(X509 *cert, STACK_OF(X509) * chain, IdentityCheck *check) {
  X509StorePtr store(X509_STORE_new());
  X509StoreCtxPtr verify(X509_STORE_CTX_new());
  if (!store || !verify || X509_STORE_load_file(store.get(), kCaFile) != 1 ||
      X509_STORE_CTX_init(verify.get(), store.get(), cert, chain) != 1) {
    check->status = IdentityStatus::unverified;
    check->reason = "cannot load " + std::string(kCaFile);
    return;
  }
  X509_STORE_CTX_set_purpose(verify.get(), X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(verify.get()) == 1) {
    check->status = IdentityStatus::ok;
    return;
  }
  const int error = X509_STORE_CTX_get_error(verify.get());
  check->reason = X509_verify_cert_error_string(error);
  // Times and issuers of the CA's own certificates are not ours to mend.
  check->status = X509_STORE_CTX_get_error_depth(verify.get()) == 0 ||
                          statusOfVerifyError(error) == IdentityStatus::otherCa
                      ? statusOfVerifyError(error)
                      : IdentityStatus::unverified;
}

}  // namespace

void setIdentityLockWait(int seconds, IdentityLockWaitHook waiting) {
  lockWaitSeconds.store(seconds > 0 ? seconds : 0);
  lockWaitHook.store(waiting);
}

CaFileFacts inspectCaFile() {
  CaFileFacts facts;
  struct stat st {};
  if (stat(kCaFile, &st) != 0) return facts;
  facts.present = true;
  facts.permissions = st.st_mode & 0777;
  FilePtr file(std::fopen(kCaFile, "r"));
  if (!file) return facts;
  char line[256];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    const std::string_view text = line;
    // "-----BEGIN PRIVATE KEY-----", "... RSA PRIVATE KEY", "... ENCRYPTED PRIVATE KEY" ...
    if (text.starts_with("-----BEGIN ") &&
        text.find("PRIVATE KEY-----") != std::string_view::npos) {
      facts.holdsKey = true;
      break;
    }
  }
  facts.keyExposed = facts.holdsKey && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  return facts;
}

IdentityCheck checkIdentity(const char *certfile) {
  IdentityCheck check;
  if (!exists(certfile)) return check;
  const std::string text = readWhole(certfile, &check.sysErrno);
  if (check.sysErrno != 0) {
    check.status = IdentityStatus::unreadable;
    return check;
  }
  if (text.empty()) {
    check.status = IdentityStatus::empty;
    return check;
  }
  BioPtr keyIn = memoryOf(text);
  // An encrypted key fails to load here as it would in the TLS context.
  EvpPkeyPtr key(
      keyIn ? PEM_read_bio_PrivateKey(
                  keyIn.get(), nullptr, [](char *, int, int, void *) { return -1; }, nullptr)
            : nullptr);
  BioPtr certIn = memoryOf(text);
  X509Ptr cert(certIn ? PEM_read_bio_X509_AUX(certIn.get(), nullptr, nullptr, nullptr) : nullptr);
  X509StackPtr chain(sk_X509_new_null());
  while (cert && chain) {
    X509Ptr next(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
    if (!next || sk_X509_push(chain.get(), next.get()) <= 0) break;
    next.release();  // the stack owns it now
  }
  ERR_clear_error();
  if (!key) {
    check.status = IdentityStatus::noKey;
    return check;
  }
  if (!cert) {
    check.status = IdentityStatus::noCertificate;
    return check;
  }
  check.notBefore = asTime(X509_get0_notBefore(cert.get()));
  check.notAfter = asTime(X509_get0_notAfter(cert.get()));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    check.status = IdentityStatus::keyMismatch;
    return check;
  }
  verifyAgainstCaFile(cert.get(), chain.get(), &check);
  ERR_clear_error();
  return check;
}

IdentityOutcome provideIdentity(const char *fqdn, const char *certfile, const char *csrfile,
                                bool renew, bool requestOnly) {
  const IdentityLock lock(std::string(certfile) + ".lock");
  if (lock.timedOut()) return IdentityOutcome::lockTimeout;
  removeStalePendingFiles(certfile, csrfile);
  if (!renew && canOpenForReading(certfile)) return IdentityOutcome::present;
  const bool withCertificate = !requestOnly || inspectCaFile().holdsKey;
  return issueIntoPlace(fqdn, certfile, csrfile, renew, withCertificate);
}

}  // namespace tarn::detail
