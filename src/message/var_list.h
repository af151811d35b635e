// The variable list of a message record.
#ifndef TARN_MESSAGE_VAR_LIST_H
#define TARN_MESSAGE_VAR_LIST_H

#include <tarn/tarn.h>

namespace tarn::detail {

// Links var at the end of pdu's list through the tail, without walking it.
// The count is the caller's business.
inline void linkAtTail(tarnPdu_t *pdu, tarnVariable_t *var) {
  var->next = nullptr;
  if (pdu->varListTail != nullptr) {
    pdu->varListTail->next = var;
  } else {
    pdu->varList = var;
  }
  pdu->varListTail = var;
}

}  // namespace tarn::detail

#endif  // TARN_MESSAGE_VAR_LIST_H
