#include "send_buffer.h"

#include "buffers.h"

namespace tarn::detail {

Encoded encodeIntoSendBuffer(tarnSession_t *sptr, const tarnPdu_t *pdu, size_t margin,
                             int *length) {
  // The first failed build reports the estimate; should the document still
  // outgrow it (a record whose declared value lengths fall short), the
  // second reports the exact size, and that is the last growth.
  constexpr int kMostGrowths = 2;
  int needed = 0;
  *length = buildTarnMessage(pdu, sptr->sendBuf, sptr->sendBufSize, &needed);
  for (int growth = 0; growth < kMostGrowths && *length < 0 && needed > 0; ++growth) {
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
