// A client's TLS object over a connected socket and its handshake, with the
// reason a handshake failed.
#ifndef TARN_TLS_TLS_HANDSHAKE_H
#define TARN_TLS_TLS_HANDSHAKE_H

#include <openssl/types.h>

#include <string>

namespace tarn::detail {

// newClientTls returns a TLS object made from the process-wide context over
// the connected socket fd, through a socket BIO that leaves fd open when
// released (the socket's owner closes it), or null when there is no context
// or the library runs out of memory. The caller owns the result.
SSL *newClientTls(int fd);

enum class HandshakeFault {
  none,
  handshake,        // the handshake failed: reason holds the TLS library's reason
  peerCertificate,  // the peer's certificate failed verification: reason holds why
  refusedByPeer,    // the peer refused our certificate: reason holds its alert
  timeout,          // the socket's time-out passed during the handshake
};

struct HandshakeFailure {
  HandshakeFault fault = HandshakeFault::none;
  std::string reason;
  int sysErrno = 0;  // the system's error when the TLS library gave none
};

// clientHandshake runs the client handshake on ssl, whose socket is fd, within
// capSeconds in all when that is positive, and under TLS 1.3 waits for the
// peer's verdict on our certificate, at most capSeconds again. Returns SSL_connect's result
// (positive on success), or -1, as SSL_connect gives for a refusal inside the handshake, when the
// peer refused after it. *sslError gets SSL_get_error's code for a failure; *failure says why it
// failed.
int clientHandshake(SSL *ssl, int fd, int capSeconds, int *sslError, HandshakeFailure *failure);

}  // namespace tarn::detail

#endif  // TARN_TLS_TLS_HANDSHAKE_H
