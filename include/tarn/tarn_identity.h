// The process's own identity beyond first-use issuance, for programs built on
// the library: a check of an existing key-and-certificate file against the CA
// file, renewal, stations whose CA file holds no CA key, and the lock that one
// directory's runs share. None of them changes what init_ssl_stuff and
// generate_cert print or return.
#ifndef TARN_TARN_IDENTITY_H
#define TARN_TARN_IDENTITY_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

// What an identity file holds.
typedef enum tarnIdentityStatus {
  tarnIdentityOk = 0,             // loads, key and certificate match, verifies,
                                  // within validity
  tarnIdentityMissing = 1,        // no such file: a first run
  tarnIdentityUnreadable = 2,     // cannot be opened or read: sysErrno says why
  tarnIdentityEmpty = 3,          // no bytes at all
  tarnIdentityNoKey = 4,          // no private key in it
  tarnIdentityNoCertificate = 5,  // a key and no certificate: a request waiting
                                  // to be signed
  tarnIdentityKeyMismatch = 6,    // the first certificate is not for the key
  tarnIdentityOtherCa = 7,        // the certificate does not chain to any
                                  // certificate of the CA file
  tarnIdentityExpired = 8,        // notAfter has passed
  tarnIdentityNotYetValid = 9,    // notBefore lies ahead
  tarnIdentityUnverified = 10     // any other verification failure: reason names it
} tarnIdentityStatus_t;

enum { TARN_IDENTITY_REASON_LEN = 256 };

typedef struct tarnIdentityCheck {
  tarnIdentityStatus_t status;
  int sysErrno;                           // for tarnIdentityUnreadable; 0 otherwise
  char reason[TARN_IDENTITY_REASON_LEN];  // the TLS library's verification error,
                                          // for tarnIdentityUnverified; cut to fit
  time_t notBefore;                       // set from tarnIdentityOk on
  time_t notAfter;                        // when the certificate expires
} tarnIdentityCheck_t;

// tarnCheckIdentity fills *check with what certfile holds, examined as the
// TLS context would use it (the first certificate and the first private key)
// against every certificate of the CA file as trust anchors, at the current
// time. Prints nothing. Returns 1, or -1 (check untouched) when certfile or
// check is null.
int tarnCheckIdentity(const char *certfile, tarnIdentityCheck_t *check);

typedef struct tarnCaFileFacts {
  int present;           // 1 when the CA file exists
  int holdsKey;          // 1 when it holds a private-key block, encrypted or not
  int keyExposed;        // 1 when holdsKey and it is readable by group or others
  unsigned permissions;  // the file's mode bits, 0777
} tarnCaFileFacts_t;

// tarnInspectCaFile fills *facts from the CA file without reading its key.
// Returns 1, or -1 when facts is null.
int tarnInspectCaFile(tarnCaFileFacts_t *facts);

// Called once, with the lock file's name, when a wait for the identity lock
// begins.
typedef void (*tarnIdentityLockWaitHook_t)(const char *lockfile);
// tarnSetIdentityLockWait bounds the wait for the identity lock when another
// run holds it: at most seconds (0, the default, waits without end), with
// waiting (when not null) told when the wait begins. Process-wide; applies to
// init_ssl_stuff and tarnProvideIdentity.
void tarnSetIdentityLockWait(int seconds, tarnIdentityLockWaitHook_t waiting);

typedef enum tarnIdentityOutcome {
  tarnIdentityPresent = 0,      // certfile was there (another run may just have
                                // issued it)
  tarnIdentityIssued = 1,       // key, request and certificate are in place
  tarnIdentityRequested = 2,    // the CA file holds no CA key: the key (certfile)
                                // and the request (csrfile) are in place; the
                                // certificate is to be appended to certfile once
                                // the CA has signed the request
  tarnIdentityLockTimeout = 3,  // another run held the lock past the wait
  tarnIdentityFailed = 4        // a step failed and printed its own line, or an
                                // argument was null; nothing changed
} tarnIdentityOutcome_t;

// tarnProvideIdentity runs under the identity lock: removes pending files of
// interrupted runs older than a minute, then (when certfile is missing, or
// always when renew is not 0) issues an identity for fqdn into pending files
// and renames it into place; with renew the files it replaces are kept as
// certfile.old and csrfile.old. Without a CA key in the CA file it stops
// after the request when requestOnly is not 0; otherwise it fails as
// generate_cert does. The pending files are registered as temporary files
// (tarn_temp_files.h) while they exist.
tarnIdentityOutcome_t tarnProvideIdentity(const char *fqdn, const char *certfile,
                                          const char *csrfile, int renew, int requestOnly);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif  // TARN_TARN_IDENTITY_H
