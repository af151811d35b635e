// Error responses sent by the answering side of a session.
#include <tarn/tarn.h>
#include <tarn/tarn_session.h>

#include <cstdio>
#include <cstring>

#include "send_buffer.h"

namespace {

using tarn::detail::Encoded;
using tarn::detail::encodeIntoSendBuffer;

// The null test comes first, so that tarnIsSessionConnected is asked only about a real session.
// noError is refused as well: neither sender puts out a response that reports no error.
bool refused(const tarnSession_t *sptr, tarnErrorStatus_t error) {
  return sptr == nullptr || error == noError || !tarnIsSessionConnected(sptr);
}

}  // namespace

// Answers by reusing the PDU in `in`: only errorStatus and errorIndex are overwritten, so message
// type, message ID and variables go out as the caller left them. The caller sees both changes
// afterwards, also when encoding or sending fails. Returns 1 once sent, else -1.
int tarnSendErrorResponse(tarnSession_t *sptr, tarnPdu_t *in, tarnErrorStatus_t error,
                          int errorIndex) {
  if (refused(sptr, error) || in == nullptr) return -1;
  in->errorStatus = error;
  in->errorIndex = static_cast<uint32_t>(errorIndex);
  int length = 0;
  switch (encodeIntoSendBuffer(sptr, in, 0, &length)) {
    case Encoded::noBuffer:
      std::fprintf(stderr, "tarnSendErrorResponse: send realloc failed\n");
      return -1;
    case Encoded::failed:
      std::fprintf(stderr, "tarnSendErrorResponse: buildTarnMessage failed\n");
      ++tarnStats.outErrors;
      return -1;
    case Encoded::ok:
      break;
  }
  if (tarnSendMessage(sptr, sptr->sendBuf, length) < 0) return -1;
  // Reached only after a successful send, so variables of a response that failed are not counted.
  tarnStats.outTotalReqVars += in->numberVariables;
  return 1;
}

// Needs no PDU from the caller, only the message ID to answer: the response is built from zeroed
// memory and carries no variables.
int tarnSendErrorResponseFatal(tarnSession_t *sptr, int64_t messageID, tarnErrorStatus_t error,
                               u_int errorIndex) {
  if (refused(sptr, error)) return -1;
  tarnPdu_t response;
  std::memset(&response, 0, sizeof response);
  response.msgType = Response;
  response.messageID = messageID;
  response.errorStatus = error;
  response.errorIndex = errorIndex;
  int length = 0;
  switch (encodeIntoSendBuffer(sptr, &response, 0, &length)) {
    case Encoded::noBuffer:
      std::fprintf(stderr, "tarnSendErrorResponseFatal: send realloc failed\n");
      return -1;
    case Encoded::failed:
      std::fprintf(stderr, "tarnSendErrorResponseFatal: send failed\n");
      return -1;
    case Encoded::ok:
      break;
  }
  if (tarnSendMessage(sptr, sptr->sendBuf, length) < 0) return -1;
  tarnStats.outTotalReqVars += response.numberVariables;
  return 1;
}
