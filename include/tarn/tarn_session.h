// Sessions over one TLS connection, the 32-byte wire framing, transactions,
// peer queries and error responses.
#ifndef TARN_PROTOCOL_TARN_SESSION_H
#define TARN_PROTOCOL_TARN_SESSION_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "tarn.h"
#include "tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

enum {
  TARN_SESSION_OUTGOING = 0x01,
  TARN_SESSION_CONNECTED = 0x04,
  TARN_SESSION_AUTHENTICATED = 0x08,
  TARN_SESSION_BUF_SIZE = 128000,
  TARN_WIRE_HDR_LEN = 32,
  TARN_AUTHEN_USER_LEN = 18
};

typedef struct tarnSession {
  int sockfd;
  int flags;
  time_t createTime;
  time_t lastActivity;
  int ipVersion;
  u_short localPort;
  u_int remIp;  // network byte order
  struct in6_addr remIp6;
  u_short remPort;  // network byte order
  int tarnVersion;
  char authenUser[TARN_AUTHEN_USER_LEN];
  pthread_t thr;
  u_char *sendBuf;  // malloc'ed, owned by the session
  int sendBufSize;
  u_char *recvBuf;  // malloc'ed, owned by the session
  int recvBufSize;
  void *ssl;   // SSL *, owned by the session
  void *sbio;  // BIO *, owned by ssl
} tarnSession_t;

// Constructors return a heap record released only by destroyTarnSession, or
// null. The connecting ones return an established session or none at all.
tarnSession_t *newTarnSession(u_int ipaddr, u_short port, int sock, int flags,
                              const char *authenUser);
tarnSession_t *newTarnSession6(struct in6_addr ip6addr, u_short port, int sock, int flags,
                               const char *authenUser);
tarnSession_t *newTarnSessionConnect(u_int ipaddr, u_short port, const char *authenUser);
tarnSession_t *newTarnSessionConnect6(struct in6_addr ip6addr, u_short port,
                                      const char *authenUser);
tarnSession_t *newTarnSessionConnectTimeout(u_int ipaddr, u_short port, int timeout,
                                            const char *authenUser);
tarnSession_t *newTarnSessionConnect6Timeout(struct in6_addr ip6addr, u_short port, int timeout,
                                             const char *authenUser);
int tarnConnectSession(tarnSession_t *sptr);
int tarnConnect6Session(tarnSession_t *sptr);
int tarnDisconnectSession(tarnSession_t *sptr);
int destroyTarnSession(tarnSession_t *sptr);
int tarnSessionSetAuthenUser(tarnSession_t *sptr, const char *authenUser);
int tarnIsSessionConnected(const tarnSession_t *sptr);
int tarnIsSessionAuthenticated(const tarnSession_t *sptr);

// Framing: one message behind its 32-byte header.
int tarnSendMessage(tarnSession_t *sptr, const u_char *buf, int buflen);
// The body length, the body then in sptr->recvBuf followed by a NUL; or -1.
int tarnRecvMessage(tarnSession_t *sptr);

// Transactions: 1 when the reply decoded into *r, -1 on failure, -2 when the
// request was not sent. The caller releases r's variables with
// tarnPduCleanup.
int tarnTransaction(tarnSession_t *sptr, tarnPdu_t *s, tarnPdu_t *r);
int tarnSendQueryReceiveReply(tarnSession_t *sptr, tarnPdu_t *s, tarnPdu_t *r);
int tarnSendQueryReceiveReplyXml(tarnSession_t *sptr, u_char *sbuf, int slen, u_char **rbuf,
                                 int *maxrlen);

// Peer queries over the peer's "core" MIB; buffers of max bytes each.
int tarnGetPeerPluginList(tarnSession_t *sptr, char *pluginlist, int max);
int tarnGetPeerVersion(tarnSession_t *sptr, char *vers, char *sysDescr, int max);
int tarnGetPeerInfo(tarnSession_t *sptr, char *vers, char *descr, char *sysUptime, char *port,
                    char *homedir, int max);

// Error responses from the answering side.
int tarnSendErrorResponse(tarnSession_t *sptr, tarnPdu_t *in, tarnErrorStatus_t error,
                          int errorIndex);
int tarnSendErrorResponseFatal(tarnSession_t *sptr, int64_t messageID, tarnErrorStatus_t error,
                               u_int errorIndex);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

// C++ owner of a session: destroyTarnSession runs when it goes. Define
// TARN_NO_CXX_OWNERS to leave it out.
#if defined(__cplusplus) && !defined(TARN_NO_CXX_OWNERS)
#include <memory>

namespace tarn {

struct SessionDeleter {
  void operator()(tarnSession_t *sptr) const noexcept { destroyTarnSession(sptr); }
};
using SessionPtr = std::unique_ptr<tarnSession_t, SessionDeleter>;

}  // namespace tarn
#endif

#endif  // TARN_PROTOCOL_TARN_SESSION_H
