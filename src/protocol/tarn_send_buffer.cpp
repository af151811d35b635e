/*
 * Encodes a PDU into the session's own send buffer, replacing that buffer and encoding once more
 * if the first attempt fails but reports a needed size.
 */
#include "detail/buffers.h"
#include "detail/send_buffer.h"

namespace tarn::detail {

Encoded encodeIntoSendBuffer(tarnSession_t *sptr, const tarnPdu_t *pdu, size_t margin,
                             int *length) {
  int needed = 0;
  *length = buildTarnMessage(pdu, sptr->sendBuf, sptr->sendBufSize, &needed);
  // A failure that leaves needed at 0 skips the retry and ends as failed.
  if (*length < 0 && needed > 0) {
    if (!replaceOwnedBuffer(&sptr->sendBuf, &sptr->sendBufSize,
                            static_cast<size_t>(needed) + margin)) {
      return Encoded::noBuffer;
    }
    needed = 0;
    *length = buildTarnMessage(pdu, sptr->sendBuf, sptr->sendBufSize, &needed);
  }
  return *length < 0 ? Encoded::failed : Encoded::ok;
}

}  // namespace tarn::detail
