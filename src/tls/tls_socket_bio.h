// The socket BIO under a session's TLS object.
#ifndef TARN_TLS_TLS_SOCKET_BIO_H
#define TARN_TLS_TLS_SOCKET_BIO_H

#include <openssl/bio.h>

namespace tarn::detail {

// newSocketBio returns a new BIO over the connected socket fd, or null. It
// reads and writes as OpenSSL's socket BIO does (the same retry and
// end-of-file signals), except that a write to a peer that has gone fails
// with EPIPE instead of raising SIGPIPE. closeFlag is BIO_CLOSE or
// BIO_NOCLOSE: whether releasing the BIO closes fd.
BIO *newSocketBio(int fd, int closeFlag);

}  // namespace tarn::detail

#endif  // TARN_TLS_TLS_SOCKET_BIO_H
