#include "peer_check.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

#include "handles.h"

namespace tarn::detail {

int checkPeerCertificate(SSL *ssl) {
  if (ssl == nullptr) return -1;
  // The chain itself was judged during the handshake, against the CA file.
  if (SSL_get_verify_result(ssl) != X509_V_OK) {
    std::fputs("Certificate does not verify\n", stderr);
    return -1;
  }
  // get1: the reference is ours and released at scope exit.
  X509Ptr peer(SSL_get1_peer_certificate(ssl));
  // A peer without a certificate also verifies: usable, not authenticated.
  if (!peer) return 0;
  if (X509_get_ext_count(peer.get()) == 0) {
    std::fputs("check_certificate: peer cert didnt have extensions\n", stderr);
  }
  return 1;
}

}  // namespace tarn::detail
