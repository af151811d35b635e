#include "tls_handshake.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <tarn/ssl_utils.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "handles.h"
#include "peer_verdict.h"
#include "tls_socket_bio.h"

namespace tarn::detail {

namespace {

// The TLS library's reason for the failure just seen, or the system's when
// the library queued none.
std::string tlsFailureReason(int savedErrno) {
  const unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    const char *reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
  }
  if (savedErrno != 0 && savedErrno != EAGAIN && savedErrno != EWOULDBLOCK) {
    return std::strerror(savedErrno);
  }
  return "connection closed by the peer";
}

// The alerts with which a server turns down the client's certificate.
bool isCertificateRefusal(unsigned long code) {
  switch (ERR_GET_REASON(code) - SSL_AD_REASON_OFFSET) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

HandshakeFailure handshakeFailure(SSL *ssl, int sslError, int savedErrno) {
  if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
    // A blocking socket wants a retry only when its time-out has passed.
    return {HandshakeFault::timeout, {}};
  }
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return {HandshakeFault::peerCertificate, X509_verify_cert_error_string(verify)};
  }
  const unsigned long code = ERR_peek_last_error();
  const HandshakeFault fault =
      isCertificateRefusal(code) ? HandshakeFault::refusedByPeer : HandshakeFault::handshake;
  return {fault, tlsFailureReason(savedErrno), code == 0 ? savedErrno : 0};
}

using Clock = std::chrono::steady_clock;

// A refusal comes one round trip after our last handshake flight; the
// handshake took at least one round trip, so twice its time covers a peer as
// slow as it was then, and a floor of one second covers jitter on fast links.
// A session I/O time-out, where set, caps the wait like every other.
std::chrono::milliseconds verdictWait(Clock::duration handshakeTime, int capSeconds) {
  using std::chrono::milliseconds;
  milliseconds wait =
      std::max(milliseconds(1000), std::chrono::duration_cast<milliseconds>(2 * handshakeTime));
  if (capSeconds > 0) wait = std::min(wait, milliseconds(int64_t{capSeconds} * 1000));
  return wait;
}

struct PeerVerdict {
  bool accepted = true;
  int sslError = SSL_ERROR_NONE;
  HandshakeFailure failure;
};

// Under TLS 1.3 the client's handshake ends before the server has judged the
// client's certificate; a server that refuses it says so in an alert that
// follows. Waits, at most `wait`, for the first record after the handshake
// without taking application data: a session ticket or data means accepted,
// an alert or a close refused. A server that sends neither within the wait
// is taken as accepting; a later refusal then fails the first read.
PeerVerdict awaitPeerVerdict(SSL *ssl, int fd, std::chrono::milliseconds wait) {
  PeerVerdict verdict;
  if (SSL_version(ssl) != TLS1_3_VERSION) return verdict;
  const int fileFlags = fcntl(fd, F_GETFL);
  if (fileFlags < 0 || fcntl(fd, F_SETFL, fileFlags | O_NONBLOCK) < 0) return verdict;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    ERR_clear_error();
    char byte = 0;
    const int ret = SSL_peek(ssl, &byte, 1);
    if (ret > 0) break;
    const int err = SSL_get_error(ssl, ret);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      const unsigned long code = ERR_peek_last_error();
      verdict = {false,
                 err,
                 {isReceivedAlert(code) ? HandshakeFault::refusedByPeer : HandshakeFault::handshake,
                  tlsFailureReason(errno)}};
      break;
    }
    const SSL_SESSION *session = SSL_get0_session(ssl);
    if (session != nullptr && SSL_SESSION_has_ticket(session) == 1) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    poll(&entry, 1, static_cast<int>(left));
  }
  fcntl(fd, F_SETFL, fileFlags);
  return verdict;
}

// SSL_connect to its end. With a positive capSeconds the socket turns
// non-blocking for the while and the handshake as a whole must end by then,
// however the peer spaces its bytes; a handshake cut off by the deadline
// fails as a timed-out read would, wanting a retry. *savedErrno gets errno
// as the last SSL_connect left it.
int connectWithin(SSL *ssl, int fd, int capSeconds, int *savedErrno) {
  errno = 0;
  if (capSeconds <= 0) {
    const int ret = SSL_connect(ssl);
    *savedErrno = errno;
    return ret;
  }
  const int fileFlags = fcntl(fd, F_GETFL);
  if (fileFlags < 0 || fcntl(fd, F_SETFL, fileFlags | O_NONBLOCK) < 0) {
    const int ret = SSL_connect(ssl);
    *savedErrno = errno;
    return ret;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(capSeconds);
  int ret = -1;
  for (;;) {
    errno = 0;
    ret = SSL_connect(ssl);
    *savedErrno = errno;
    if (ret > 0) break;
    const int err = SSL_get_error(ssl, ret);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd entry{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    // poll's int milliseconds hold any time-out the session accepts.
    poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
  }
  fcntl(fd, F_SETFL, fileFlags);
  return ret;
}

}  // namespace

SSL *newClientTls(int fd) {
  if (ctx == nullptr) return nullptr;
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return nullptr;
  // The socket's owner closes the descriptor, not the BIO.
  BioPtr bio(newSocketBio(fd, BIO_NOCLOSE));
  if (!bio) return nullptr;
  // SSL_set_bio takes ownership of the BIO for both directions.
  SSL_set_bio(ssl.get(), bio.get(), bio.get());
  bio.release();
  return ssl.release();
}

int clientHandshake(SSL *ssl, int fd, int capSeconds, int *sslError, HandshakeFailure *failure) {
  *failure = HandshakeFailure{};
  ERR_clear_error();
  const auto start = Clock::now();
  int savedErrno = 0;
  const int ret = connectWithin(ssl, fd, capSeconds, &savedErrno);
  if (ret <= 0) {
    *sslError = SSL_get_error(ssl, ret);
    *failure = handshakeFailure(ssl, *sslError, savedErrno);
    return ret;
  }
  // A caller that sends at once learns of a refusal from the alert that
  // comes in place of the reply.
  if (peerVerdictDeferred()) return ret;
  PeerVerdict verdict = awaitPeerVerdict(ssl, fd, verdictWait(Clock::now() - start, capSeconds));
  *sslError = verdict.sslError;
  if (!verdict.accepted) *failure = std::move(verdict.failure);
  return verdict.accepted ? ret : -1;
}

}  // namespace tarn::detail
