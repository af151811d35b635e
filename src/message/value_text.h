// Where a variable's value text is held.
#ifndef TARN_MESSAGE_VALUE_TEXT_H
#define TARN_MESSAGE_VALUE_TEXT_H

#include <tarn/tarn.h>

#include <string_view>

#include "numparse.h"

namespace tarn::detail {

// The value as stored: valueBuf up to its terminator when there is one,
// else valueStr, never read past its width.
inline std::string_view valueText(const tarnVariable_t &var) {
  if (var.valueBuf != nullptr) return reinterpret_cast<const char *>(var.valueBuf);
  return fieldText(var.valueStr, sizeof var.valueStr);
}

}  // namespace tarn::detail

#endif  // TARN_MESSAGE_VALUE_TEXT_H
