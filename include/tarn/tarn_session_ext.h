// Session controls beyond the protocol's own interface, for programs built on
// the library: a time-out for every wait of a session's I/O, a hook that
// follows a reply while it arrives, and why the latest connect failed. None
// of them changes what the protocol's operations print or return.
#ifndef TARN_TARN_SESSION_EXT_H
#define TARN_TARN_SESSION_EXT_H

#include <stdint.h>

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
  int sysErrno;                             // for tarnConnectTcp; 0 otherwise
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

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif  // TARN_TARN_SESSION_EXT_H
