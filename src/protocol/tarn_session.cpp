// The session record: constructors, reconnect, disconnect and destruction.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <tarn/socklib.h>
#include <tarn/ssl_utils.h>
#include <tarn/tarn_session.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "detail/diag.h"
#include "detail/handles.h"
#include "detail/session_control.h"

namespace {

using tarn::detail::BioPtr;
using tarn::detail::ConnectFailure;
using tarn::detail::ConnectStage;
using tarn::detail::Deleter;
using tarn::detail::SslPtr;
using tarn::detail::verbose;

// A record under construction: destroyed unless handed to the caller.
using SessionPtr = std::unique_ptr<tarnSession_t, Deleter<&destroyTarnSession>>;

#ifdef MSG_NOSIGNAL
constexpr int kNoSignalFlag = MSG_NOSIGNAL;
#else
constexpr int kNoSignalFlag = 0;
#endif

// OpenSSL's socket BIO writes with write(), so a peer that has gone would
// kill the whole process with SIGPIPE. This write goes through send() with
// MSG_NOSIGNAL instead, and the failure shows as a failed TLS write.
int noSignalSocketWrite(BIO *bio, const char *data, int len) {
  const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
  errno = 0;
  const ssize_t n = send(fd, data, static_cast<size_t>(len), kNoSignalFlag);
  BIO_clear_retry_flags(bio);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// A socket BIO in everything but its write. Made once and, like the TLS
// context, kept for the life of the process.
BIO_METHOD *makeNoSignalSocketMethod() {
  const BIO_METHOD *socket = BIO_s_socket();
  BIO_METHOD *method = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
  if (method == nullptr) return nullptr;
  if (BIO_meth_set_write(method, noSignalSocketWrite) != 1 ||
      BIO_meth_set_read(method, BIO_meth_get_read(socket)) != 1 ||
      BIO_meth_set_puts(method, BIO_meth_get_puts(socket)) != 1 ||
      BIO_meth_set_ctrl(method, BIO_meth_get_ctrl(socket)) != 1 ||
      BIO_meth_set_create(method, BIO_meth_get_create(socket)) != 1 ||
      BIO_meth_set_destroy(method, BIO_meth_get_destroy(socket)) != 1) {
    BIO_meth_free(method);
    return nullptr;
  }
  return method;
}

const BIO_METHOD *noSignalSocketMethod() {
  static BIO_METHOD *const method = makeNoSignalSocketMethod();
  return method;
}

// A socket BIO over fd that leaves the descriptor open when released: the
// session closes its own socket.
BioPtr newSessionBio(int fd) {
  const BIO_METHOD *method = noSignalSocketMethod();
  if (method == nullptr) return nullptr;
  BioPtr bio(BIO_new(method));
  if (!bio) return nullptr;
  BIO_set_fd(bio.get(), fd, BIO_NOCLOSE);
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return bio;
}

// Creates the TLS object over the session's socket from the process-wide
// context. False when there is no context or the library runs out of memory.
bool attachTls(tarnSession_t *sptr) {
  if (ctx == nullptr) return false;
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return false;
  BioPtr bio = newSessionBio(sptr->sockfd);
  if (!bio) return false;
  // SSL_set_bio takes ownership of the BIO for both directions.
  SSL_set_bio(ssl.get(), bio.get(), bio.get());
  sptr->sbio = bio.release();
  sptr->ssl = ssl.release();
  return true;
}

// Releases the TLS object without a close notification; its BIO goes with it.
void dropTls(tarnSession_t *sptr) {
  SSL_free(static_cast<SSL *>(sptr->ssl));
  sptr->ssl = nullptr;
  sptr->sbio = nullptr;
}

void sendCloseNotify(tarnSession_t *sptr) {
  if (sptr->ssl == nullptr) return;
  ERR_clear_error();
  SSL_shutdown(static_cast<SSL *>(sptr->ssl));
}

std::atomic<int> ioTimeoutSeconds{0};
std::atomic<tarn::detail::ReceiveProgressHook> progressHook{nullptr};
std::atomic<void *> progressContext{nullptr};
thread_local bool ioTimedOut = false;
thread_local ConnectFailure connectFailure;

void noteSuccess() { connectFailure = ConnectFailure{}; }

void noteFailure(ConnectStage stage, int sysErrno = 0, std::string tlsReason = {}) {
  connectFailure.stage = stage;
  connectFailure.sysErrno = sysErrno;
  connectFailure.tlsReason = std::move(tlsReason);
}

// Bounds each wait on the socket, the TCP connect included: Linux applies the
// send time-out to a blocking connect.
void applyIoTimeout(int fd) {
  const int seconds = tarn::detail::sessionIoTimeout();
  if (seconds <= 0) return;
  timeval tv{};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Why a connect failed, from the errno of the connect call: a refusal that
// the time-out connect saw only through poll is kept in SO_ERROR, and a
// connect that was still in progress when its time ran out timed out.
int connectErrno(int fd, int callErrno) {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) return pending;
  if (callErrno == 0 || callErrno == EINPROGRESS || callErrno == EAGAIN ||
      callErrno == EWOULDBLOCK) {
    return ETIMEDOUT;
  }
  return callErrno;
}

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

bool isReceivedAlert(unsigned long code) {
  const int reason = ERR_GET_REASON(code);
  return ERR_GET_LIB(code) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET &&
         reason < SSL_AD_REASON_OFFSET + 256;
}

void noteHandshakeFailure(SSL *ssl, int sslError, int savedErrno) {
  if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
    // A blocking socket wants a retry only when its time-out has passed.
    noteFailure(ConnectStage::timeout);
    return;
  }
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    noteFailure(ConnectStage::peerCertificate, 0, X509_verify_cert_error_string(verify));
    return;
  }
  const unsigned long code = ERR_peek_last_error();
  const ConnectStage stage =
      isCertificateRefusal(code) ? ConnectStage::refusedByPeer : ConnectStage::handshake;
  noteFailure(stage, 0, tlsFailureReason(savedErrno));
}

using Clock = std::chrono::steady_clock;

// A refusal comes one round trip after our last handshake flight; the
// handshake took at least one round trip, so twice its time covers a peer as
// slow as it was then, and a floor of one second covers jitter on fast links.
// A session I/O time-out, where set, caps the wait like every other.
std::chrono::milliseconds verdictWait(Clock::duration handshakeTime) {
  using std::chrono::milliseconds;
  milliseconds wait =
      std::max(milliseconds(1000), std::chrono::duration_cast<milliseconds>(2 * handshakeTime));
  const int cap = tarn::detail::sessionIoTimeout();
  if (cap > 0) wait = std::min(wait, milliseconds(int64_t{cap} * 1000));
  return wait;
}

struct PeerVerdict {
  bool accepted = true;
  int sslError = SSL_ERROR_NONE;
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
      verdict = {false, err};
      const unsigned long code = ERR_peek_last_error();
      noteFailure(isReceivedAlert(code) ? ConnectStage::refusedByPeer : ConnectStage::handshake, 0,
                  tlsFailureReason(errno));
      break;
    }
    if (SSL_SESSION_has_ticket(SSL_get0_session(ssl)) == 1) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    poll(&entry, 1, static_cast<int>(left));
  }
  fcntl(fd, F_SETFL, fileFlags);
  return verdict;
}

// The TLS client handshake and, under TLS 1.3, the peer's verdict on our
// certificate: SSL_connect's result (positive on success), or -1, as
// SSL_connect gives for a refusal inside the handshake, when the peer
// refused after it. Notes why it failed.
int clientHandshake(tarnSession_t *sptr, int *sslError) {
  SSL *ssl = static_cast<SSL *>(sptr->ssl);
  ERR_clear_error();
  const auto start = Clock::now();
  errno = 0;
  const int ret = SSL_connect(ssl);
  if (ret <= 0) {
    const int savedErrno = errno;
    *sslError = SSL_get_error(ssl, ret);
    noteHandshakeFailure(ssl, *sslError, savedErrno);
    return ret;
  }
  const PeerVerdict verdict =
      awaitPeerVerdict(ssl, sptr->sockfd, verdictWait(Clock::now() - start));
  *sslError = verdict.sslError;
  return verdict.accepted ? ret : -1;
}

// How one connecting constructor differs from the others.
struct ConnectPlan {
  bool ipv6;
  bool timed;   // the time-out connect of the socket library
  int timeout;  // its seconds
  bool reportsProgress;
};

int newSocket(const ConnectPlan &plan) { return plan.ipv6 ? get_tcp6_socket() : get_tcp_socket(); }

int bindToWildcard(const tarnSession_t *sptr, const ConnectPlan &plan) {
  if (plan.ipv6) return bind_tcp6_socket(sptr->sockfd, in6addr_any, 0, 0);
  return bind_tcp_socket(sptr->sockfd, INADDR_ANY, 0, 0);
}

// True when the socket is connected to the session's peer. Every connect
// operation of the socket library reports success with 0 or more.
bool connectToPeer(const tarnSession_t *sptr, const ConnectPlan &plan) {
  int ret = -1;
  errno = 0;
  if (plan.ipv6) {
    ret = !plan.timed ? connect_tcp6_socket(sptr->sockfd, sptr->remIp6, sptr->remPort)
                      : connect_tcp6_socket_timeout(sptr->sockfd, sptr->remIp6, sptr->remPort,
                                                    plan.timeout);
  } else {
    ret = !plan.timed
              ? connect_tcp_socket(sptr->sockfd, sptr->remIp, sptr->remPort)
              : connect_tcp_socket_timeout(sptr->sockfd, sptr->remIp, sptr->remPort, plan.timeout);
  }
  if (ret >= 0) return true;
  noteFailure(ConnectStage::tcp, connectErrno(sptr->sockfd, errno));
  return false;
}

// A TCP socket for the session, bound to the wildcard address, with the
// session I/O time-out applied; false after noting why not. The socket is in
// sockfd whenever one was made.
bool openBoundSocket(tarnSession_t *s, const ConnectPlan &plan, bool *noSocket) {
  *noSocket = false;
  s->sockfd = newSocket(plan);
  if (s->sockfd < 0) {
    noteFailure(ConnectStage::tcp, errno);
    *noSocket = true;
    return false;
  }
  if (bindToWildcard(s, plan) < 0) {
    noteFailure(ConnectStage::tcp, errno);
    return false;
  }
  applyIoTimeout(s->sockfd);
  return true;
}

bool attachTlsOrNote(tarnSession_t *s) {
  if (attachTls(s)) return true;
  noteFailure(ConnectStage::noContext);
  return false;
}

// Takes a fresh record to an established session, or destroys it.
tarnSession_t *establish(tarnSession_t *fresh, const ConnectPlan &plan) {
  SessionPtr session(fresh);
  if (!session) {
    noteFailure(ConnectStage::tcp, errno);
    return nullptr;
  }
  // A negative time-out has no connect that honours it.
  if (plan.timed && plan.timeout < 0) {
    noteFailure(ConnectStage::tcp, EINVAL);
    return nullptr;
  }
  tarnSession_t *s = session.get();
  s->flags = TARN_SESSION_OUTGOING;

  bool noSocket = false;
  if (!openBoundSocket(s, plan, &noSocket)) {
    if (noSocket) {
      std::fputs(plan.ipv6 ? "new_tarn_session_connect: failed to get tcp6 socket\n"
                           : "new_tarn_session_connect: failed to get tcp socket\n",
                 stderr);
    }
    return nullptr;
  }
  if (!connectToPeer(s, plan)) return nullptr;
  if (plan.reportsProgress) verbose("newTarnSessionConnect: TCP connection established\n");
  s->flags |= TARN_SESSION_CONNECTED;

  if (!attachTlsOrNote(s)) return nullptr;
  int sslError = SSL_ERROR_NONE;
  const int ret = clientHandshake(s, &sslError);
  if (ret <= 0) {
    if (plan.reportsProgress) {
      verbose("newTarnSessionConnect: SSL conn failed, %d\n", ret);
      verbose("newTarnSessionConnect: SSL error %d\n", sslError);
    }
    return nullptr;
  }
  if (plan.reportsProgress) verbose("newTarnSessionConnect: SSL conn established\n");
  if (check_certificate(s) < 0) {
    noteFailure(ConnectStage::peerCertificate, 0,
                X509_verify_cert_error_string(SSL_get_verify_result(static_cast<SSL *>(s->ssl))));
    return nullptr;
  }
  if (plan.reportsProgress) verbose("newTarnSessionConnect: SSL cert verified\n");
  noteSuccess();
  return session.release();
}

// The common part of the plain constructors; the caller stores the address.
tarnSession_t *newRecord(u_short port, int sock, int flags, int ipVersion, const char *authenUser) {
  auto *s = static_cast<tarnSession_t *>(std::calloc(1, sizeof(tarnSession_t)));
  if (s == nullptr) {
    std::perror("malloc of tarn session failed");
    return nullptr;
  }
  s->remPort = port;
  s->createTime = std::time(nullptr);
  s->sockfd = sock;
  s->flags = flags;
  s->ipVersion = ipVersion;
  // A buffer that cannot be had stays null with size 0; the session still
  // works for whatever does not need it.
  s->sendBuf = static_cast<u_char *>(std::calloc(TARN_SESSION_BUF_SIZE, 1));
  if (s->sendBuf != nullptr) s->sendBufSize = TARN_SESSION_BUF_SIZE;
  s->recvBuf = static_cast<u_char *>(std::calloc(TARN_SESSION_BUF_SIZE, 1));
  if (s->recvBuf != nullptr) s->recvBufSize = TARN_SESSION_BUF_SIZE;
  s->thr = pthread_self();
  if (authenUser != nullptr) tarnSessionSetAuthenUser(s, authenUser);
  s->tarnVersion = 1;
  return s;
}

// Leaves a session without connection: no TLS object, no descriptor, neither
// connected nor authenticated.
void closeConnection(tarnSession_t *sptr) {
  dropTls(sptr);
  if (sptr->sockfd > 0) close(sptr->sockfd);
  sptr->sockfd = -1;
  sptr->flags &= ~(TARN_SESSION_CONNECTED | TARN_SESSION_AUTHENTICATED);
}

}  // namespace

extern "C" {

tarnSession_t *newTarnSession(u_int ipaddr, u_short port, int sock, int flags,
                              const char *authenUser) {
  tarnSession_t *s = newRecord(port, sock, flags, 4, authenUser);
  if (s != nullptr) s->remIp = ipaddr;
  return s;
}

tarnSession_t *newTarnSession6(struct in6_addr ip6addr, u_short port, int sock, int flags,
                               const char *authenUser) {
  tarnSession_t *s = newRecord(port, sock, flags, 6, authenUser);
  if (s != nullptr) s->remIp6 = ip6addr;
  return s;
}

tarnSession_t *newTarnSessionConnect(u_int ipaddr, u_short port, const char *authenUser) {
  return establish(newTarnSession(ipaddr, port, 0, 0, authenUser), {false, false, 0, true});
}

tarnSession_t *newTarnSessionConnect6(struct in6_addr ip6addr, u_short port,
                                      const char *authenUser) {
  return establish(newTarnSession6(ip6addr, port, 0, 0, authenUser), {true, false, 0, true});
}

tarnSession_t *newTarnSessionConnectTimeout(u_int ipaddr, u_short port, int timeout,
                                            const char *authenUser) {
  return establish(newTarnSession(ipaddr, port, 0, 0, authenUser), {false, true, timeout, false});
}

tarnSession_t *newTarnSessionConnect6Timeout(struct in6_addr ip6addr, u_short port, int timeout,
                                             const char *authenUser) {
  return establish(newTarnSession6(ip6addr, port, 0, 0, authenUser), {true, true, timeout, false});
}

int tarnConnectSession(tarnSession_t *sptr) {
  if (sptr == nullptr) return -1;
  // Every failure below leaves the record in place, unconnected: the caller
  // still holds it and releases it with destroyTarnSession.
  closeConnection(sptr);
  const ConnectPlan plan{false, false, 0, false};
  bool noSocket = false;
  if (!openBoundSocket(sptr, plan, &noSocket)) {
    if (noSocket) {
      std::fputs("tarnConnectSession: failed to get tcp socket\n", stderr);
    } else {
      closeConnection(sptr);
    }
    return -1;
  }
  if (!connectToPeer(sptr, plan)) {
    std::fputs("tarnConnectSession: failed to connect\n", stderr);
    closeConnection(sptr);
    return -1;
  }
  sptr->flags |= TARN_SESSION_CONNECTED;
  int sslError = SSL_ERROR_NONE;
  if (!attachTlsOrNote(sptr) || clientHandshake(sptr, &sslError) <= 0) {
    closeConnection(sptr);
    return -1;
  }
  if (check_certificate(sptr) < 0) {
    noteFailure(
        ConnectStage::peerCertificate, 0,
        X509_verify_cert_error_string(SSL_get_verify_result(static_cast<SSL *>(sptr->ssl))));
    closeConnection(sptr);
    return -1;
  }
  noteSuccess();
  return 1;
}

// IPv6 sessions are not reconnected: the operation only reports failure.
int tarnConnect6Session(tarnSession_t *) { return -1; }

int tarnDisconnectSession(tarnSession_t *sptr) {
  if (sptr == nullptr) return -1;
  sendCloseNotify(sptr);
  closeConnection(sptr);
  return 1;
}

int destroyTarnSession(tarnSession_t *sptr) {
  if (sptr == nullptr) return -1;
  sendCloseNotify(sptr);
  if (sptr->sockfd >= 0) close(sptr->sockfd);
  std::free(sptr->sendBuf);
  std::free(sptr->recvBuf);
  dropTls(sptr);
  std::free(sptr);
  return 1;
}

int tarnSessionSetAuthenUser(tarnSession_t *sptr, const char *authenUser) {
  if (sptr == nullptr || authenUser == nullptr) return -1;
  // strncpy zero-fills the rest of the field; the last byte stays the
  // terminator, so at most 17 characters are kept.
  std::strncpy(sptr->authenUser, authenUser, sizeof sptr->authenUser - 1);
  sptr->authenUser[sizeof sptr->authenUser - 1] = '\0';
  return 1;
}

int tarnIsSessionConnected(const tarnSession_t *sptr) {
  return sptr != nullptr && (sptr->flags & TARN_SESSION_CONNECTED) != 0 ? 1 : 0;
}

int tarnIsSessionAuthenticated(const tarnSession_t *sptr) {
  return sptr != nullptr && (sptr->flags & TARN_SESSION_AUTHENTICATED) != 0 ? 1 : 0;
}

}  // extern "C"

namespace tarn::detail {

void setSessionIoTimeout(int seconds) { ioTimeoutSeconds.store(seconds > 0 ? seconds : 0); }

int sessionIoTimeout() { return ioTimeoutSeconds.load(); }

bool lastIoTimedOut() { return ioTimedOut; }

void noteIoOutcome(bool timedOut) { ioTimedOut = timedOut; }

const ConnectFailure &lastConnectFailure() { return connectFailure; }

void setReceiveProgressHook(ReceiveProgressHook hook, void *context) {
  progressContext.store(context);
  progressHook.store(hook);
}

void reportReceiveProgress(int64_t received, int64_t announced) {
  const ReceiveProgressHook hook = progressHook.load();
  if (hook != nullptr) hook(progressContext.load(), received, announced);
}

}  // namespace tarn::detail
