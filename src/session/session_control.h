// Process-wide controls of the sessions, and what the calling thread's latest
// connect and I/O ended with. For the programs built on the library; not part
// of its public interface.
#ifndef TARN_SESSION_SESSION_CONTROL_H
#define TARN_SESSION_SESSION_CONTROL_H

#include <cstdint>
#include <string>

namespace tarn::detail {

// setSessionIoTimeout sets the longest wait, in whole seconds, for any one
// step of a session's I/O: the TCP connect of the connecting constructors
// and tarnConnectSession, the TLS handshake as a whole (not each read in it,
// so that a peer that spaces its bytes cannot stretch it), the wait for the peer's first
// record after a TLS 1.3 handshake, and each wait inside a read or write of
// the framing (not a whole message). 0, the default, waits without end;
// a negative value counts as 0. Every session connected after the call gets
// it (as SO_RCVTIMEO and SO_SNDTIMEO on its socket); sessions that exist
// already keep theirs. Safe to call from any thread.
void setSessionIoTimeout(int seconds);
int sessionIoTimeout();

// lastIoTimedOut is true when the calling thread's latest tarnSendMessage or
// tarnRecvMessage (and so the transaction around it) failed because the
// session I/O time-out passed while waiting for the peer; false after any
// other outcome, success included. The framing's own lines are printed as
// for any read or write error ("tarnRecvMessage: SSL read error, 2" when
// verbose), and errno is not to be relied on.
bool lastIoTimedOut();

enum class ConnectStage {
  none,             // the latest connect succeeded (or none was made yet)
  noContext,        // no TLS context (the bootstrap failed or never ran), or
                    // no TLS object could be made from it
  tcp,              // socket, bind or TCP connect failed: sysErrno says why
                    // (ECONNREFUSED, ETIMEDOUT for an expired connect time-out
                    // or session I/O time-out, EHOSTUNREACH, EINVAL for a
                    // negative time-out given to a time-out constructor, ...)
  handshake,        // the TLS handshake failed: tlsReason holds the TLS
                    // library's reason ("wrong version number", ...)
  peerCertificate,  // the peer's certificate is not signed by our CA (or
                    // failed verification otherwise): tlsReason holds the
                    // verification error ("unable to get local issuer
                    // certificate", ...)
  refusedByPeer,    // the peer refused our certificate: an alert received
                    // during the handshake or right after it; tlsReason holds
                    // the alert ("tlsv1 alert unknown ca", ...)
  timeout,          // the session I/O time-out passed during the TLS handshake
};

struct ConnectFailure {
  ConnectStage stage = ConnectStage::none;
  int sysErrno = 0;       // for tcp; 0 otherwise
  std::string tlsReason;  // for handshake, peerCertificate, refusedByPeer; may be empty
};

// lastConnectFailure tells why the calling thread's latest connect
// (newTarnSessionConnect, newTarnSessionConnect6 and their Timeout variants,
// tarnConnectSession) failed; stage none after a success. The reference
// stays valid for the thread's life; the next connect overwrites it. The
// connect operations print exactly what they printed before.
const ConnectFailure &lastConnectFailure();

// A hook that tarnRecvMessage calls while a body arrives: once when the
// header has announced the body (received 0), then after each piece read,
// with the bytes received so far. Process-wide; null (the default) turns it
// off. It runs on the receiving thread and must not use the session.
using ReceiveProgressHook = void (*)(void *context, int64_t received, int64_t announced);
void setReceiveProgressHook(ReceiveProgressHook hook, void *context);

// For the library's own units.
void noteIoOutcome(bool timedOut);
void noteConnectOutcome(ConnectFailure outcome);
void reportReceiveProgress(int64_t received, int64_t announced);

}  // namespace tarn::detail

#endif  // TARN_SESSION_SESSION_CONTROL_H
