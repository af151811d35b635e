// The peer's verdict on our certificate without a wait of its own. Under TLS
// 1.3 the client's handshake ends before the server has judged the client's
// certificate; a server that refuses it sends an alert a round trip later,
// and one that accepts may send nothing at all. By default the connecting
// constructors wait (a second or so) for a sign either way; a program that
// sends its request at once can defer the verdict instead: the alert then
// arrives in place of the reply. For the programs built on the library; not
// part of its public interface.
#ifndef TARN_TLS_PEER_VERDICT_H
#define TARN_TLS_PEER_VERDICT_H

#include <tarn/tarn_session.h>

#include <optional>
#include <string>

namespace tarn::detail {

// Process-wide; false (wait for the verdict) until a program sets it.
void setDeferPeerVerdict(bool defer);
bool peerVerdictDeferred();

// After a failed send or receive on session: the alert that the peer sent
// before any byte of a reply (its refusal of our certificate, as the TLS
// library names it: "tlsv1 alert unknown ca"), or nullopt when the failure
// was anything else. Reads only what has arrived already; never waits.
std::optional<std::string> alertInPlaceOfReply(tarnSession_t *session);

// For the framing: what ended the calling thread's latest attempt to read a
// reply's first bytes (an empty reason: no alert).
void noteReplyAlert(std::string reason);

// True when the error queue's last entry is an alert received from the peer.
bool isReceivedAlert(unsigned long code);

}  // namespace tarn::detail

#endif  // TARN_TLS_PEER_VERDICT_H
