// Encoding a record into a session's send buffer, for everything that sends.
#ifndef TARN_SESSION_SEND_BUFFER_H
#define TARN_SESSION_SEND_BUFFER_H

#include <tarn/tarn_session.h>

#include <cstddef>

namespace tarn::detail {

enum class Encoded { ok, noBuffer, failed };

// Encodes pdu into sptr's send buffer and sets *length to the document's
// length. When it does not fit, the buffer is replaced by one of the size
// that the failed build reported plus margin and the record encoded again
// (once, or twice when the encoder's estimate fell short); noBuffer means
// that growth failed and the session has no send buffer any more.
Encoded encodeIntoSendBuffer(tarnSession_t *sptr, const tarnPdu_t *pdu, size_t margin, int *length);

}  // namespace tarn::detail

#endif  // TARN_SESSION_SEND_BUFFER_H
