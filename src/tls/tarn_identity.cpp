// The C interface of the identity checks and issuance (tarn_identity.h) over
// the library's own.
#include <tarn/tarn_identity.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ssl_identity.h"

namespace {

using tarn::detail::IdentityOutcome;
using tarn::detail::IdentityStatus;

// Wraps the library's identity check, CA file inspection, lock setting and issuance in C
// functions. Each call that takes pointers to names or results first refuses null ones, then runs
// its namesake in tarn::detail and translates the result into C enums, ints and fixed buffers. No
// state is kept here.
tarnIdentityStatus_t publicStatus(IdentityStatus status) {
  switch (status) {
    case IdentityStatus::ok:
      return tarnIdentityOk;
    case IdentityStatus::missing:
      return tarnIdentityMissing;
    case IdentityStatus::unreadable:
      return tarnIdentityUnreadable;
    case IdentityStatus::empty:
      return tarnIdentityEmpty;
    case IdentityStatus::noKey:
      return tarnIdentityNoKey;
    case IdentityStatus::noCertificate:
      return tarnIdentityNoCertificate;
    case IdentityStatus::keyMismatch:
      return tarnIdentityKeyMismatch;
    case IdentityStatus::otherCa:
      return tarnIdentityOtherCa;
    case IdentityStatus::expired:
      return tarnIdentityExpired;
    case IdentityStatus::notYetValid:
      return tarnIdentityNotYetValid;
    case IdentityStatus::unverified:
      return tarnIdentityUnverified;
  }
  // Reached only by a value outside the enumeration, which must not pass for ok.
  return tarnIdentityUnverified;
}

tarnIdentityOutcome_t publicOutcome(IdentityOutcome outcome) {
  switch (outcome) {
    case IdentityOutcome::present:
      return tarnIdentityPresent;
    case IdentityOutcome::issued:
      return tarnIdentityIssued;
    case IdentityOutcome::requested:
      return tarnIdentityRequested;
    case IdentityOutcome::lockTimeout:
      return tarnIdentityLockTimeout;
    case IdentityOutcome::failed:
      return tarnIdentityFailed;
  }
  // An unknown outcome counts as a failure, so a caller does not go on without an identity.
  return tarnIdentityFailed;
}

// Copies text into a fixed buffer, cut to fit and always ended.
template <size_t N>
void copyCut(char (&to)[N], const std::string &text) {
  // One byte stays free for the NUL: with N = 8, "certificate" becomes "certifi".
  const size_t length = std::min(text.size(), N - 1);
  std::memcpy(to, text.data(), length);
  to[length] = '\0';
}

}  // namespace

extern "C" {

// A return of 1 means that the check ran, not that the identity is good; the verdict is in
// check->status. On -1 nothing is written to check.
int tarnCheckIdentity(const char *certfile, tarnIdentityCheck_t *check) {
  if (certfile == nullptr || check == nullptr) return -1;
  const tarn::detail::IdentityCheck found = tarn::detail::checkIdentity(certfile);
  check->status = publicStatus(found.status);
  check->sysErrno = found.sysErrno;
  copyCut(check->reason, found.reason);
  check->notBefore = found.notBefore;
  check->notAfter = found.notAfter;
  return 1;
}

// Turns the flags into exactly 0 or 1; -1 comes back only for a null facts.
int tarnInspectCaFile(tarnCaFileFacts_t *facts) {
  if (facts == nullptr) return -1;
  const tarn::detail::CaFileFacts found = tarn::detail::inspectCaFile();
  facts->present = found.present ? 1 : 0;
  facts->holdsKey = found.holdsKey ? 1 : 0;
  facts->keyExposed = found.keyExposed ? 1 : 0;
  facts->permissions = found.permissions;
  return 1;
}

void tarnSetIdentityLockWait(int seconds, tarnIdentityLockWaitHook_t waiting) {
  tarn::detail::setIdentityLockWait(seconds, waiting);
}

tarnIdentityOutcome_t tarnProvideIdentity(const char *fqdn, const char *certfile,
                                          const char *csrfile, int renew, int requestOnly) {
  // This refusal prints nothing, unlike failures inside provideIdentity.
  if (fqdn == nullptr || certfile == nullptr || csrfile == nullptr) return tarnIdentityFailed;
  return publicOutcome(
      tarn::detail::provideIdentity(fqdn, certfile, csrfile, renew != 0, requestOnly != 0));
}

}  // extern "C"
