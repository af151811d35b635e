// Rules about message types that several parts of the protocol share.
#ifndef TARN_MESSAGE_MESSAGE_TYPES_H
#define TARN_MESSAGE_MESSAGE_TYPES_H

#include <tarn/tarn.h>

namespace tarn::detail {

// The four table requests, whose values lie strictly between SetRequest and
// Trap, are the types that carry the table block.
constexpr bool isTableRequest(tarnMessageType_t type) { return type > SetRequest && type < Trap; }

// One of the nine types of the protocol (a record may hold any number).
constexpr bool isKnownMessageType(tarnMessageType_t type) {
  switch (type) {
    case Response:
    case GetRequest:
    case SetRequest:
    case SelectTableRequest:
    case InsertTableRequest:
    case DeleteTableRequest:
    case UpdateTableRequest:
    case Trap:
    case Information:
      return true;
    case invalidMsgType:
      break;
  }
  return false;
}

}  // namespace tarn::detail

#endif  // TARN_MESSAGE_MESSAGE_TYPES_H
