// The session record: constructors, reconnect, disconnect and destruction.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <tarn/socklib.h>
#include <tarn/ssl_utils.h>
#include <tarn/tarn_session.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "detail/diag.h"
#include "detail/handles.h"
#include "detail/tls_socket_bio.h"

namespace {

using tarn::detail::BioPtr;
using tarn::detail::Deleter;
using tarn::detail::SslPtr;
using tarn::detail::verbose;

// A record under construction: destroyed unless handed to the caller.
using SessionPtr = std::unique_ptr<tarnSession_t, Deleter<&destroyTarnSession>>;

// A socket BIO over fd that leaves the descriptor open when released: the
// session closes its own socket.
BioPtr newSessionBio(int fd) { return BioPtr(tarn::detail::newSocketBio(fd, BIO_NOCLOSE)); }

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

// The TLS client handshake; its SSL_connect result (positive on success).
int clientHandshake(tarnSession_t *sptr, int *sslError) {
  SSL *ssl = static_cast<SSL *>(sptr->ssl);
  ERR_clear_error();
  const int ret = SSL_connect(ssl);
  *sslError = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, ret);
  return ret;
}

// How one connecting constructor differs from the others.
struct ConnectPlan {
  bool ipv6;
  int timeout;  // seconds; negative for a plain connect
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
  if (plan.ipv6) {
    ret = plan.timeout < 0 ? connect_tcp6_socket(sptr->sockfd, sptr->remIp6, sptr->remPort)
                           : connect_tcp6_socket_timeout(sptr->sockfd, sptr->remIp6, sptr->remPort,
                                                         plan.timeout);
  } else {
    ret = plan.timeout < 0
              ? connect_tcp_socket(sptr->sockfd, sptr->remIp, sptr->remPort)
              : connect_tcp_socket_timeout(sptr->sockfd, sptr->remIp, sptr->remPort, plan.timeout);
  }
  return ret >= 0;
}

// Takes a fresh record to an established session, or destroys it.
tarnSession_t *establish(tarnSession_t *fresh, const ConnectPlan &plan) {
  SessionPtr session(fresh);
  if (!session) return nullptr;
  tarnSession_t *s = session.get();
  s->flags = TARN_SESSION_OUTGOING;

  s->sockfd = newSocket(plan);
  if (s->sockfd < 0) {
    std::fputs(plan.ipv6 ? "new_tarn_session_connect: failed to get tcp6 socket\n"
                         : "new_tarn_session_connect: failed to get tcp socket\n",
               stderr);
    return nullptr;
  }
  if (bindToWildcard(s, plan) < 0) return nullptr;
  if (!connectToPeer(s, plan)) return nullptr;
  if (plan.reportsProgress) verbose("newTarnSessionConnect: TCP connection established\n");
  s->flags |= TARN_SESSION_CONNECTED;

  if (!attachTls(s)) return nullptr;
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
  if (check_certificate(s) < 0) return nullptr;
  if (plan.reportsProgress) verbose("newTarnSessionConnect: SSL cert verified\n");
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
  return establish(newTarnSession(ipaddr, port, 0, 0, authenUser), {false, -1, true});
}

tarnSession_t *newTarnSessionConnect6(struct in6_addr ip6addr, u_short port,
                                      const char *authenUser) {
  return establish(newTarnSession6(ip6addr, port, 0, 0, authenUser), {true, -1, true});
}

tarnSession_t *newTarnSessionConnectTimeout(u_int ipaddr, u_short port, int timeout,
                                            const char *authenUser) {
  return establish(newTarnSession(ipaddr, port, 0, 0, authenUser), {false, timeout, false});
}

tarnSession_t *newTarnSessionConnect6Timeout(struct in6_addr ip6addr, u_short port, int timeout,
                                             const char *authenUser) {
  return establish(newTarnSession6(ip6addr, port, 0, 0, authenUser), {true, timeout, false});
}

int tarnConnectSession(tarnSession_t *sptr) {
  if (sptr == nullptr) return -1;
  // Every failure below leaves the record in place, unconnected: the caller
  // still holds it and releases it with destroyTarnSession.
  closeConnection(sptr);
  sptr->sockfd = get_tcp_socket();
  if (sptr->sockfd < 0) {
    std::fputs("tarnConnectSession: failed to get tcp socket\n", stderr);
    return -1;
  }
  const ConnectPlan plan{false, -1, false};
  if (bindToWildcard(sptr, plan) < 0) {
    closeConnection(sptr);
    return -1;
  }
  if (!connectToPeer(sptr, plan)) {
    std::fputs("tarnConnectSession: failed to connect\n", stderr);
    closeConnection(sptr);
    return -1;
  }
  sptr->flags |= TARN_SESSION_CONNECTED;
  int sslError = SSL_ERROR_NONE;
  if (!attachTls(sptr) || clientHandshake(sptr, &sslError) <= 0 || check_certificate(sptr) < 0) {
    closeConnection(sptr);
    return -1;
  }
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
