#include "bootstrap.h"

#include <tarn/ssl_utils.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handles.h"

namespace topofetch {

namespace {

// The CA file's key is encrypted when its PEM says so.
bool caKeyIsEncrypted() {
  tarn::detail::FilePtr ca(std::fopen(kCaFile, "r"));
  if (!ca) return false;
  char line[256];
  while (std::fgets(line, sizeof line, ca.get()) != nullptr) {
    if (std::strstr(line, "ENCRYPTED") != nullptr) return true;
  }
  return false;
}

void hintAtTheCause() {
  if (access(kCaFile, R_OK) != 0) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
      std::fprintf(stderr, "topofetch: looked for %s in %s\n", kCaFile, cwd);
    }
    return;
  }
  // Without our identity the CA key was needed to issue one.
  const char *passphrase = std::getenv("ORRERY_CA_PASSPHRASE");
  if (access(kCertFile, F_OK) != 0 && (passphrase == nullptr || *passphrase == '\0') &&
      caKeyIsEncrypted()) {
    std::fprintf(stderr,
                 "topofetch: the CA key in %s is encrypted: give its pass phrase in "
                 "ORRERY_CA_PASSPHRASE\n",
                 kCaFile);
  }
}

}  // namespace

void bootstrapTls() {
  // gethostname and friends fill at most 511 characters and the terminator.
  char fqdn[512] = {};
  get_fqdn(fqdn, sizeof fqdn - 1);
  if (init_ssl_stuff(fqdn, kCertFile, kCsrFile) >= 0) return;
  hintAtTheCause();
}

}  // namespace topofetch
