// The session record: constructors, reconnect, disconnect and destruction.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <tarn/socklib.h>
#include <tarn/ssl_utils.h>
#include <tarn/tarn_session.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "diag.h"
#include "handles.h"
#include "peer_check.h"
#include "session_control.h"
#include "tls_handshake.h"

namespace {

using tarn::detail::ConnectFailure;
using tarn::detail::ConnectStage;
using tarn::detail::Deleter;
using tarn::detail::HandshakeFailure;
using tarn::detail::HandshakeFault;
using tarn::detail::verbose;

// A record under construction: destroyed unless handed to the caller.
using SessionPtr = std::unique_ptr<tarnSession_t, Deleter<&destroyTarnSession>>;

// Creates the TLS object over the session's socket. False when there is no
// context or the library runs out of memory.
bool attachTls(tarnSession_t *sptr) {
  SSL *ssl = tarn::detail::newClientTls(sptr->sockfd);
  if (ssl == nullptr) return false;
  sptr->ssl = ssl;
  sptr->sbio = SSL_get_rbio(ssl);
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

void noteSuccess() { tarn::detail::noteConnectOutcome(ConnectFailure{}); }

void noteFailure(ConnectStage stage, int sysErrno = 0, std::string tlsReason = {}) {
  tarn::detail::noteConnectOutcome(ConnectFailure{stage, sysErrno, std::move(tlsReason)});
}

ConnectStage connectStageOf(HandshakeFault fault) {
  switch (fault) {
    case HandshakeFault::none:
      break;
    case HandshakeFault::handshake:
      return ConnectStage::handshake;
    case HandshakeFault::peerCertificate:
      return ConnectStage::peerCertificate;
    case HandshakeFault::refusedByPeer:
      return ConnectStage::refusedByPeer;
    case HandshakeFault::timeout:
      return ConnectStage::timeout;
  }
  return ConnectStage::none;
}

// The TLS client handshake over the session's socket, bounded by the session
// I/O time-out; notes why it failed.
int clientHandshake(tarnSession_t *sptr, int *sslError) {
  HandshakeFailure failure;
  const int ret =
      tarn::detail::clientHandshake(static_cast<SSL *>(sptr->ssl), sptr->sockfd,
                                    tarn::detail::sessionIoTimeout(), sslError, &failure);
  if (ret <= 0) noteFailure(connectStageOf(failure.fault), 0, std::move(failure.reason));
  return ret;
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

int check_certificate(struct tarnSession *sp) {
  if (sp == nullptr) return -1;
  const int verdict = tarn::detail::checkPeerCertificate(static_cast<SSL *>(sp->ssl));
  if (verdict > 0) sp->flags |= TARN_SESSION_AUTHENTICATED;
  return verdict;
}

}  // extern "C"
