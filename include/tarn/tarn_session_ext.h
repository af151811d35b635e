// Session controls beyond the protocol's own interface, for programs built on
// the library: a time-out for every wait of a session's I/O, a deadline for a
// thread's whole exchange, a hook that follows a reply while it arrives, why
// the latest connect failed, and the peer's verdict on our certificate
// deferred to the reply. None of them changes what the protocol's operations
// print or return.
#ifndef TARN_TARN_SESSION_EXT_H
#define TARN_TARN_SESSION_EXT_H

#include <stddef.h>
#include <stdint.h>

#include "tarn_session.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

// tarnSetSessionIoTimeout sets the longest wait, in whole seconds, for any
// one step of a session's I/O: the TCP connect of the connecting constructors
// and tarnConnectSession, the TLS handshake, the wait for the peer's first
// record after a TLS 1.3 handshake, and each wait inside a read or write of
// the framing (not a whole message). 0, the default, waits without end; a
// negative value counts as 0. Every session connected after the call gets it;
// sessions that exist already keep theirs. Safe to call from any thread.
void tarnSetSessionIoTimeout(int seconds);
// tarnSessionIoTimeout returns the time-out in force, in seconds (0: none).
int tarnSessionIoTimeout(void);

// tarnLastIoTimedOut returns 1 when the calling thread's latest
// tarnSendMessage or tarnRecvMessage (and so the transaction around it)
// failed because the session I/O time-out passed while waiting for the peer,
// and 0 after any other outcome, success included.
int tarnLastIoTimedOut(void);

// Where the calling thread's latest connect stopped.
typedef enum tarnConnectStage {
  tarnConnectOk = 0,               // it succeeded, or none was made yet
  tarnConnectNoContext = 1,        // no TLS context (the bootstrap failed or never
                                   // ran), or no TLS object could be made from it
  tarnConnectTcp = 2,              // socket, bind or TCP connect: sysErrno says why
                                   // (ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, EINVAL for
                                   // a negative time-out, ...)
  tarnConnectHandshake = 3,        // the TLS handshake: tlsReason holds the TLS
                                   // library's reason
  tarnConnectPeerCertificate = 4,  // the peer's certificate did not verify against
                                   // our CA: tlsReason holds the verification error
  tarnConnectRefusedByPeer = 5,    // the peer refused our certificate: tlsReason
                                   // holds its alert
  tarnConnectTimeout = 6           // the session I/O time-out passed in the handshake
} tarnConnectStage_t;

enum { TARN_CONNECT_REASON_LEN = 256 };

typedef struct tarnConnectFailure {
  tarnConnectStage_t stage;
  int sysErrno;  // for tarnConnectTcp, and for tarnConnectHandshake when the
                 // connection itself failed under it (a reset, say); 0 otherwise
  char tlsReason[TARN_CONNECT_REASON_LEN];  // may be empty; cut to fit
} tarnConnectFailure_t;

// tarnLastConnectFailure fills *why with what ended the calling thread's
// latest connect (newTarnSessionConnect, newTarnSessionConnect6 and their
// Timeout variants, tarnConnectSession): stage tarnConnectOk after a
// success. Returns 1, or -1 when why is null.
int tarnLastConnectFailure(tarnConnectFailure_t *why);

// A hook that tarnRecvMessage calls while a body arrives: once when the
// header has announced the body (received 0), then after each piece read,
// with the bytes received so far. It runs on the receiving thread and must
// not use the session.
typedef void (*tarnReceiveProgressHook_t)(void *context, int64_t received, int64_t announced);
// tarnSetReceiveProgressHook installs hook and its context process-wide; a
// null hook (the default) turns it off.
void tarnSetReceiveProgressHook(tarnReceiveProgressHook_t hook, void *context);

// tarnSetThreadDeadline sets the calling thread's deadline `milliseconds`
// from now (0 or less: it has passed already): every wait of the thread's
// sessions (TCP connect, handshake, each read and write) ends by then,
// whatever the session I/O time-out allows for one step. It also forgets
// whether an earlier deadline passed. Other threads are not affected.
void tarnSetThreadDeadline(int64_t milliseconds);
// tarnClearThreadDeadline removes the calling thread's deadline (the
// default: none) and forgets whether one passed.
void tarnClearThreadDeadline(void);
// tarnThreadDeadlineLeft returns the milliseconds left until the calling
// thread's deadline, at least 0, or -1 when the thread has none.
int64_t tarnThreadDeadlineLeft(void);
// tarnThreadDeadlinePassed returns 1 once a wait of the calling thread was
// cut short by its deadline since it was set (the failure that followed is
// the deadline's), and 0 otherwise.
int tarnThreadDeadlinePassed(void);

// Under TLS 1.3 the client's handshake ends before the server has judged the
// client's certificate; a server that refuses it sends an alert a round trip
// later. By default the connecting constructors wait (a second or so) for a
// sign either way; a program that sends its request at once can defer the
// verdict instead, and the alert then arrives in place of the reply.
//
// tarnSetDeferPeerVerdict defers the verdict (defer not 0) or waits for it
// (0, the default), process-wide, for sessions connected after the call.
void tarnSetDeferPeerVerdict(int defer);
// tarnPeerVerdictDeferred returns 1 when the verdict is deferred, else 0.
int tarnPeerVerdictDeferred(void);

enum { TARN_ALERT_REASON_LEN = 256 };

// tarnAlertInPlaceOfReply tells, after a failed send or receive on session
// (tarnSendMessage, tarnRecvMessage or a transaction), whether the peer sent
// an alert before any byte of a reply: its refusal of our certificate. It
// returns 1 and copies the alert as the TLS library names it ("tlsv1 alert
// unknown ca", cut to fit, always ended by a null byte) to reason when
// reason is not null and size is above 0; 0 when the failure was anything
// else. It reads only what has arrived already and never waits. The caller
// owns reason.
int tarnAlertInPlaceOfReply(tarnSession_t *session, char *reason, size_t size);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif  // TARN_TARN_SESSION_EXT_H
