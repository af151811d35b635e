// The TLS bootstrap under the command's own file names: this client's
// identity checked before anything connects, issued on first use or on
// demand, and the lines that tell an operator what to do about it.
#ifndef TARN_TOPOFETCH_BOOTSTRAP_H
#define TARN_TOPOFETCH_BOOTSTRAP_H

namespace topofetch {

constexpr const char *kCertFile = "topofetch.pem";
constexpr const char *kCsrFile = "topofetch.csr";
constexpr const char *kCaFile = "orrery.pem";

struct IdentityRequest {
  bool renew = false;  // --new-identity
  int lockWait = 0;    // seconds another run's lock is waited for; 0 without end
};

// bootstrapTls checks (or on first use, or when asked to renew, issues)
// this client's identity in the working directory and builds the TLS
// context. False when the run must end with status 255 before anything
// connects, after the line that says why and what to do. True otherwise,
// also when the bootstrap failed in a way that the connect then reports
// (for want of a context), after the bootstrap's own lines and a hint.
bool bootstrapTls(const IdentityRequest &request);

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_BOOTSTRAP_H
