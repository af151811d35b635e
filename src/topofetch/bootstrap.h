// The TLS bootstrap under the command's own file names, with a hint on the
// two causes of failure that an operator can mend.
#ifndef TARN_TOPOFETCH_BOOTSTRAP_H
#define TARN_TOPOFETCH_BOOTSTRAP_H

namespace topofetch {

constexpr const char *kCertFile = "topofetch.pem";
constexpr const char *kCsrFile = "topofetch.csr";
constexpr const char *kCaFile = "orrery.pem";

// bootstrapTls loads (or on first use issues) this client's identity in the
// working directory and builds the TLS context. A failure has printed why;
// the connect then fails for want of a context.
void bootstrapTls();

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_BOOTSTRAP_H
