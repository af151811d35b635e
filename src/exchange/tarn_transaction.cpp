// One request and its reply over an established session.
#include <tarn/tarn_session.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "diag_sink.h"
#include "printable.h"
#include "send_buffer.h"
#include "stats_count.h"

namespace {

// The counter that a message of this type adds to, or null for a type that
// counts nothing.
u_int64_t *sentCounter(tarnMessageType_t type) {
  switch (type) {
    case Response:
      return &tarnStats.outResponses;
    case GetRequest:
      return &tarnStats.outGets;
    case SetRequest:
      return &tarnStats.outSets;
    case SelectTableRequest:
      return &tarnStats.outSelects;
    case InsertTableRequest:
      return &tarnStats.outInserts;
    case DeleteTableRequest:
      return &tarnStats.outDeletes;
    case UpdateTableRequest:
      return &tarnStats.outUpdates;
    case Trap:
      return &tarnStats.outTraps;
    case Information:
      return &tarnStats.outInformation;
    default:
      return nullptr;
  }
}

u_int64_t *receivedCounter(tarnMessageType_t type) {
  switch (type) {
    case Response:
      return &tarnStats.inResponses;
    case GetRequest:
      return &tarnStats.inGets;
    case SetRequest:
      return &tarnStats.inSets;
    case SelectTableRequest:
      return &tarnStats.inSelects;
    case InsertTableRequest:
      return &tarnStats.inInserts;
    case DeleteTableRequest:
      return &tarnStats.inDeletes;
    case UpdateTableRequest:
      return &tarnStats.inUpdates;
    case Trap:
      return &tarnStats.inTraps;
    case Information:
      return &tarnStats.inInformation;
    default:
      return nullptr;
  }
}

void count(u_int64_t *counter) {
  if (counter != nullptr) tarn::detail::countUp(*counter);
}

// Encodes the request into the session's send buffer, which grows once to
// the encoder's size plus 2 when the request does not fit: the document's
// length, or -1.
int encodeRequest(tarnSession_t *sptr, const tarnPdu_t *s) {
  using tarn::detail::Encoded;
  int len = -1;
  switch (tarn::detail::encodeIntoSendBuffer(sptr, s, 2, &len)) {
    case Encoded::noBuffer:
      tarn::detail::diagPuts("tarnSendQueryReceiveReply: send realloc failed\n", stderr);
      return -1;
    case Encoded::failed:
      tarn::detail::diagPuts("tarnSendQueryReceiveReply: build failed failed\n", stderr);
      return -1;
    case Encoded::ok:
      break;
  }
  return len;
}

// A reply is the peer's: it is shown with its control bytes escaped, and
// only its start, so that it can neither drive the terminal, forge lines nor
// flood standard error.
void printUnparsedReply(const u_char *body, int length) {
  constexpr size_t kShown = 4096;
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  const size_t shown = std::min(size, kShown);
  const std::string text =
      tarn::detail::escapeControls({reinterpret_cast<const char *>(body), shown});
  if (shown == size) {
    tarn::detail::diagPrintf(stderr, "failed to parse:\n'%s'\n", text.c_str());
  } else {
    tarn::detail::diagPrintf(stderr, "failed to parse:\n'%s'... (%zu more bytes left out)\n",
                             text.c_str(), size - shown);
  }
}

}  // namespace

extern "C" {

int tarnTransaction(tarnSession_t *sptr, tarnPdu_t *s, tarnPdu_t *r) {
  return tarnSendQueryReceiveReply(sptr, s, r);
}

int tarnSendQueryReceiveReply(tarnSession_t *sptr, tarnPdu_t *s, tarnPdu_t *r) {
  if (sptr == nullptr || s == nullptr || r == nullptr) return -1;
  if (tarnIsSessionConnected(sptr) == 0 || sptr->sockfd == 0) return -1;

  const int len = encodeRequest(sptr, s);
  if (len < 0) return -1;
  if (tarnSendMessage(sptr, sptr->sendBuf, len) < 0) return -2;
  tarn::detail::countUp(tarnStats.outTotalReqVars, s->numberVariables);
  count(sentCounter(s->msgType));

  const int replyLen = tarnRecvMessage(sptr);
  if (replyLen < 0) {
    tarn::detail::diagPrintf(
        stderr, "tarnSendQueryReceiveReply: tarnRecvMessage from 0x%x failed\n", sptr->remIp);
    return -1;
  }
  const int result = parseTarnMessage(sptr->recvBuf, replyLen, r);
  if (result < 0) printUnparsedReply(sptr->recvBuf, replyLen);
  count(receivedCounter(r->msgType));
  return result < 0 ? -1 : 1;
}

int tarnSendQueryReceiveReplyXml(tarnSession_t *sptr, u_char *sbuf, int, u_char **rbuf,
                                 int *maxrlen) {
  if (sptr == nullptr || sbuf == nullptr || rbuf == nullptr || maxrlen == nullptr) return -1;
  if (tarnIsSessionConnected(sptr) == 0) {
    tarn::detail::diagPuts("tarnSendQueryReceiveReply: not connected\n", stderr);
    return -1;
  }
  if (sptr->sockfd == 0) {
    tarn::detail::diagPuts("tarnSendQueryReceiveReply: no socket\n", stderr);
    return -1;
  }
  return 1;
}

}  // extern "C"
