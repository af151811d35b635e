/*
 * Inspects the CA file, then this client's identity, has one issued when it is missing or renewal
 * is asked for, and builds the TLS context last. The status of a step picks the next: provide
 * turns the library's answer into going on, going on without a context or ending the run, and
 * whatIsWrong turns a faulty identity into the line that ends it. With no CA file the identity
 * steps are skipped and init_ssl_stuff is called straight away. The lock wait has to be set before
 * provide, which may find the lock held by another run.
 */
#include "bootstrap.h"

#include <tarn/ssl_utils.h>
#include <tarn/tarn_identity.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "owners.h"

namespace topofetch {

namespace {

using CaFileFacts = tarnCaFileFacts_t;
using IdentityCheck = tarnIdentityCheck_t;

constexpr time_t kExpiryWarning = 30 * 24 * 60 * 60;  // 30 days
constexpr const char *kRenew = "run with --new-identity to issue a new one";
constexpr const char *kHaveItSigned =
    "have topofetch.csr signed by your CA and append the certificate to topofetch.pem";

std::string utcText(time_t when) {
  struct tm broken {};
  char text[64] = "an unknown date";
  // gmtime_r returns null when the year does not fit struct tm; the placeholder set above then
  // stands.
  if (gmtime_r(&when, &broken) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &broken);
  }
  return text;
}

void announceWait(const char *lockfile) {
  std::fprintf(stderr, "topofetch: waiting for %s, held by another run\n", lockfile);
}

void warnOfExposedCaKey(const CaFileFacts &ca) {
  if (!ca.keyExposed) return;
  std::fprintf(stderr,
               "topofetch: warning: %s holds the CA's private key and is readable by group or "
               "others (mode %04o); make it 0600\n",
               kCaFile, ca.permissions);
}

// The CA file's key is encrypted when its PEM says so.
bool caKeyIsEncrypted() {
  FilePtr ca(std::fopen(kCaFile, "r"));
  if (!ca) return false;
  char line[256];
  while (std::fgets(line, sizeof line, ca.get()) != nullptr) {
    if (std::strstr(line, "ENCRYPTED") != nullptr) return true;
  }
  return false;
}

// A failed bootstrap or issuance has printed why; the connect then fails for
// want of a TLS context. Two causes are worth a hint.
void hintAtBootstrapFailure() {
  // This test comes first because caKeyIsEncrypted opens the same file and could tell nothing
  // about one it cannot read.
  if (access(kCaFile, R_OK) != 0) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
      std::fprintf(stderr, "topofetch: looked for %s in %s\n", kCaFile, cwd);
    }
    return;
  }
  // Without our identity the CA key was needed to issue one.
  const char *passphrase = std::getenv("ORRERY_CA_PASSPHRASE");
  // An empty pass phrase counts as none, and the CA file is read last, only when the cheaper tests
  // leave the question open.
  if (access(kCertFile, F_OK) != 0 && (passphrase == nullptr || *passphrase == '\0') &&
      caKeyIsEncrypted()) {
    std::fprintf(stderr,
                 "topofetch: the CA key in %s is encrypted: give its pass phrase in "
                 "ORRERY_CA_PASSPHRASE\n",
                 kCaFile);
  }
}

IdentityCheck identityOf(const char *certfile) {
  IdentityCheck check{};
  tarnCheckIdentity(certfile, &check);
  return check;
}

// The line for an identity that cannot be used, or empty when it can.
std::string whatIsWrong(const IdentityCheck &check, const CaFileFacts &ca) {
  const std::string file = kCertFile;
  switch (check.status) {
    case tarnIdentityOk:
    // A missing identity gives no line here, so bootstrapTls goes on to init_ssl_stuff.
    case tarnIdentityMissing:
      return {};
    case tarnIdentityUnreadable:
      return "cannot read " + file + ": " + std::strerror(check.sysErrno);
    case tarnIdentityEmpty:
      return file + " is empty; " + kRenew;
    case tarnIdentityNoKey:
      return file + " holds no private key; " + kRenew;
    case tarnIdentityNoCertificate:
      // Without the CA's key here, the file may be what tarnIdentityRequested left behind: a key
      // waiting for its signed certificate. The advice is then to have the request signed, not to
      // renew.
      if (!ca.holdsKey) return file + " holds no certificate yet: " + kHaveItSigned;
      return file + " holds no certificate; " + kRenew;
    case tarnIdentityKeyMismatch:
      return file + "'s key does not match its certificate; " + kRenew;
    case tarnIdentityOtherCa:
      return file + " was issued by another CA than " + kCaFile + "'s; " + kRenew;
    case tarnIdentityExpired:
      return file + " expired on " + utcText(check.notAfter) + "; " + kRenew;
    case tarnIdentityNotYetValid:
      return file + " is not valid before " + utcText(check.notBefore) +
             "; check this host's clock, or " + kRenew;
    case tarnIdentityUnverified:
      return file + " does not verify against " + kCaFile + " (" + check.reason + "); " + kRenew;
  }
  return {};
}

// Issues or renews under the lock. False when the run must end; *usable
// false when it goes on without a context (issuance failed and said why).
bool provide(const char *fqdn, const IdentityRequest &request, bool *usable) {
  *usable = false;
  switch (tarnProvideIdentity(fqdn, kCertFile, kCsrFile, request.renew ? 1 : 0, 1)) {
    case tarnIdentityPresent:
      *usable = true;
      return true;
    case tarnIdentityIssued:
      if (request.renew) {
        std::fprintf(stderr, "topofetch: issued a new %s; the old one is %s.old\n", kCertFile,
                     kCertFile);
      }
      *usable = true;
      return true;
    case tarnIdentityRequested:
      std::fprintf(stderr,
                   "topofetch: %s holds no CA key: wrote the key to %s and the request to %s; "
                   "%s\n",
                   kCaFile, kCertFile, kCsrFile, kHaveItSigned);
      return false;
    case tarnIdentityLockTimeout:
      std::fprintf(stderr,
                   "topofetch: %s.lock is still held by another run after %d s; try again "
                   "later (a lock file that no run holds does not stop anyone)\n",
                   kCertFile, request.lockWait);
      return false;
    case tarnIdentityFailed:
      // *usable stays false, which makes bootstrapTls skip both the second check and the context.
      hintAtBootstrapFailure();
      return true;
  }
  return true;
}

}  // namespace

bool bootstrapTls(const IdentityRequest &request) {
  // gethostname and friends fill at most 511 characters and the terminator.
  char fqdn[512] = {};
  get_fqdn(fqdn, sizeof fqdn - 1);
  CaFileFacts ca{};
  tarnInspectCaFile(&ca);
  if (ca.present) {
    warnOfExposedCaKey(ca);
    tarnSetIdentityLockWait(request.lockWait, announceWait);
    IdentityCheck check = identityOf(kCertFile);
    if (request.renew || check.status == tarnIdentityMissing) {
      bool usable = false;
      if (!provide(fqdn, request, &usable)) return false;
      // provide has already given its hint; going on to init_ssl_stuff could print the same hint
      // again.
      if (!usable) return true;
      // The first result describes the file before issuance. After renewing an expired identity it
      // would still say tarnIdentityExpired, and whatIsWrong would end the run over a file already
      // replaced.
      check = identityOf(kCertFile);
    }
    if (const std::string wrong = whatIsWrong(check, ca); !wrong.empty()) {
      std::fprintf(stderr, "topofetch: %s\n", wrong.c_str());
      return false;
    }
    // With 10 days left, 864000 is below 2592000 and the warning is printed; with 45 days, 3888000
    // is not. The status test keeps out a missing identity, whose notAfter may still be the zero
    // set in identityOf and would look long expired.
    if (check.status == tarnIdentityOk && check.notAfter - std::time(nullptr) < kExpiryWarning) {
      std::fprintf(stderr, "topofetch: warning: %s expires on %s; %s\n", kCertFile,
                   utcText(check.notAfter).c_str(), kRenew);
    }
  }
  // Reached with an identity that passed or with no CA file; a failure for want of a readable CA
  // file gets the hint that names the working directory.
  if (init_ssl_stuff(fqdn, kCertFile, kCsrFile) < 0) hintAtBootstrapFailure();
  return true;
}

}  // namespace topofetch
