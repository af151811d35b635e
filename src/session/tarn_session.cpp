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

#include "deadline.h"
#include "diag.h"
#include "diag_sink.h"
#include "handles.h"
#include "peer_check.h"
#include "session_control.h"
#include "tls_handshake.h"

namespace {

using tarn::detail::ConnectFailure;
using tarn::detail::ConnectStage;
using tarn::detail::HandshakeFailure;
using tarn::detail::HandshakeFault;
using tarn::detail::verbose;

// A record under construction is destroyed unless handed to the caller.
using tarn::SessionPtr;

// The record as the constructors allocate it: the public record first, so
// that the caller's pointer is the block's, and behind it which descriptor
// the session may close: the one it opened, or the one its caller handed to
// a plain constructor. The connecting constructors' placeholder 0 is not one.
struct SessionBlock {
  tarnSession_t record;
  int ownedFd;
};

SessionBlock *blockOf(tarnSession_t *sptr) { return reinterpret_cast<SessionBlock *>(sptr); }

void ownSocket(tarnSession_t *sptr, int fd) { blockOf(sptr)->ownedFd = fd >= 0 ? fd : -1; }

// The one way a session's descriptor is closed. A caller that has put another
// value into sockfd has taken the socket back, and nothing is closed.
void closeOwnSocket(tarnSession_t *sptr) {
  SessionBlock *block = blockOf(sptr);
  if (block->ownedFd >= 0 && sptr->sockfd == block->ownedFd) close(block->ownedFd);
  block->ownedFd = -1;
  sptr->sockfd = -1;
}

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
  if (ret <= 0) {
    noteFailure(connectStageOf(failure.fault), failure.sysErrno, std::move(failure.reason));
  }
  return ret;
}

// Bounds each wait on the socket, the TCP connect included: Linux applies the
// send time-out to a blocking connect.
void applyIoTimeout(int fd) {
  const int seconds = tarn::detail::sessionIoTimeout();
  auto wait = std::chrono::milliseconds(int64_t{seconds} * 1000);
  if (const auto left = tarn::detail::deadlineLeft()) {
    // The thread's deadline caps every wait; one of 0 would be none at all.
    const auto bounded = std::max(*left, std::chrono::milliseconds(1));
    wait = seconds > 0 ? std::min(wait, bounded) : bounded;
  }
  if (wait.count() <= 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000);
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
  const int why = connectErrno(sptr->sockfd, errno);
  if (why == ETIMEDOUT) {
    const auto left = tarn::detail::deadlineLeft();
    if (left && left->count() == 0) tarn::detail::markDeadlinePassed();
  }
  noteFailure(ConnectStage::tcp, why);
  return false;
}

// A TCP socket for the session, bound to the wildcard address, with the
// session I/O time-out applied; false after noting why not. The socket is in
// sockfd whenever one was made.
bool openBoundSocket(tarnSession_t *s, const ConnectPlan &plan, bool *noSocket) {
  *noSocket = false;
  s->sockfd = newSocket(plan);
  ownSocket(s, s->sockfd);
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
  // The record starts with the placeholder 0 in sockfd, which is no socket
  // of ours: until one is opened, nothing is closed.
  ownSocket(session.get(), -1);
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
      tarn::detail::diagPuts(plan.ipv6 ? "new_tarn_session_connect: failed to get tcp6 socket\n"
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
  auto *block = static_cast<SessionBlock *>(std::calloc(1, sizeof(SessionBlock)));
  if (block == nullptr) {
    tarn::detail::diagPerror("malloc of tarn session failed");
    return nullptr;
  }
  tarnSession_t *s = &block->record;
  s->remPort = port;
  s->createTime = std::time(nullptr);
  s->sockfd = sock;
  ownSocket(s, sock);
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
  closeOwnSocket(sptr);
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
      tarn::detail::diagPuts("tarnConnectSession: failed to get tcp socket\n", stderr);
    } else {
      closeConnection(sptr);
    }
    return -1;
  }
  if (!connectToPeer(sptr, plan)) {
    tarn::detail::diagPuts("tarnConnectSession: failed to connect\n", stderr);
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
  closeOwnSocket(sptr);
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
