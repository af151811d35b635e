// The judgement of the peer's certificate once a handshake has completed.
#ifndef TARN_TLS_PEER_CHECK_H
#define TARN_TLS_PEER_CHECK_H

#include <openssl/types.h>

namespace tarn::detail {

// checkPeerCertificate returns -1 when the peer's chain did not verify, 0
// when the peer presented no certificate (usable, not authenticated), and 1
// when it presented one that verified. It prints the check's own lines.
int checkPeerCertificate(SSL *ssl);

}  // namespace tarn::detail

#endif  // TARN_TLS_PEER_CHECK_H
