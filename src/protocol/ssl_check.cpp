// The check of the peer's certificate after a session's handshake.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <tarn/ssl_utils.h>
#include <tarn/tarn_session.h>

#include <cstdio>

#include "detail/handles.h"

int check_certificate(struct tarnSession *sp) {
  if (sp == nullptr || sp->ssl == nullptr) return -1;
  SSL *ssl = static_cast<SSL *>(sp->ssl);
  // The chain itself was judged during the handshake, against the CA file.
  if (SSL_get_verify_result(ssl) != X509_V_OK) {
    std::fputs("Certificate does not verify\n", stderr);
    return -1;
  }
  // get1: the reference is ours and released at scope exit.
  tarn::detail::X509Ptr peer(SSL_get1_peer_certificate(ssl));
  // A peer without a certificate also verifies: usable, not authenticated.
  if (!peer) return 0;
  if (X509_get_ext_count(peer.get()) == 0) {
    std::fputs("check_certificate: peer cert didnt have extensions\n", stderr);
  }
  sp->flags |= TARN_SESSION_AUTHENTICATED;
  return 1;
}
