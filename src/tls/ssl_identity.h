// The process's own identity beyond first-use issuance: a check of an
// existing key-and-certificate file against the CA file, renewal, stations
// whose CA file holds no CA key, and the lock that one directory's runs share.
// For the programs built on the library; not part of its public interface.
#ifndef TARN_TLS_SSL_IDENTITY_H
#define TARN_TLS_SSL_IDENTITY_H

#include <ctime>
#include <string>

namespace tarn::detail {

enum class IdentityStatus {
  ok,             // loads, key and certificate match, verifies, within validity
  missing,        // no such file: a first run
  unreadable,     // cannot be opened or read: sysErrno says why
  empty,          // no bytes at all
  noKey,          // no private key in it
  noCertificate,  // a key and no certificate: a request waiting to be signed
  keyMismatch,    // the first certificate is not for the key
  otherCa,        // the certificate does not chain to any certificate of the CA file
  expired,        // notAfter has passed
  notYetValid,    // notBefore lies ahead
  unverified,     // any other verification failure: reason names it
};

struct IdentityCheck {
  IdentityStatus status = IdentityStatus::missing;
  int sysErrno = 0;
  std::string reason;  // the TLS library's verification error, for unverified
  time_t notBefore = 0;
  time_t notAfter = 0;  // set from ok on: when the certificate expires
};

// checkIdentity examines certfile as the TLS context would use it (the first
// certificate and the first private key) against every certificate of the
// CA file as trust anchors, at the current time. Prints nothing.
IdentityCheck checkIdentity(const char *certfile);

struct CaFileFacts {
  bool present = false;
  bool holdsKey = false;     // a private-key block, encrypted or not
  bool keyExposed = false;   // holdsKey, and readable by group or others
  unsigned permissions = 0;  // the file's mode bits, 0777
};

// inspectCaFile looks at the CA file without reading its key.
CaFileFacts inspectCaFile();

// The wait for the identity lock when another run holds it: at most
// `seconds` (0 waits without end, the default), and `waiting` (when not
// null) called once with the lock file's name when the wait begins.
// Process-wide; applies to init_ssl_stuff and provideIdentity.
using IdentityLockWaitHook = void (*)(const char *lockfile);
void setIdentityLockWait(int seconds, IdentityLockWaitHook waiting);

enum class IdentityOutcome {
  present,      // certfile was there (another run may just have issued it)
  issued,       // key, request and certificate are in place
  requested,    // the CA file holds no CA key: the key (certfile) and the
                // request (csrfile) are in place, the certificate is to be
                // appended to certfile once the CA has signed the request
  lockTimeout,  // another run held the lock past the wait
  failed,       // a step failed and printed its own line; nothing changed
};

// provideIdentity runs under the identity lock: removes pending files of
// interrupted runs older than a minute, then (when certfile is missing, or
// always when renew is set) issues an identity into pending files and
// renames it into place; with renew the files it replaces are kept as
// certfile.old and csrfile.old. Without a CA key in the CA file it stops
// after the request, when requestOnly allows; otherwise it fails as
// generate_cert does.
IdentityOutcome provideIdentity(const char *fqdn, const char *certfile, const char *csrfile,
                                bool renew, bool requestOnly);

}  // namespace tarn::detail

#endif  // TARN_TLS_SSL_IDENTITY_H
