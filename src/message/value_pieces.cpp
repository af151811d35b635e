/*
 * Holds, for each thread separately, the switch for joining value pieces and the list of noted
 * breaks, and gives C callers a way to set the one and search the other.
 */
#include "value_pieces.h"

#include <tarn/tarn_message_ext.h>

namespace tarn::detail {

namespace {

thread_local bool joinPieces = false;
thread_local std::vector<ValueBreak> breaks;

}  // namespace

void setValuePiecesJoined(bool joined) { joinPieces = joined; }
bool valuePiecesJoined() { return joinPieces; }

const std::vector<ValueBreak> &lastValueBreaks() { return breaks; }
void clearValueBreaks() { breaks.clear(); }
void noteValueBreak(const ValueBreak &at) { breaks.push_back(at); }

}  // namespace tarn::detail

extern "C" void tarnSetValuePiecesJoined(int joined) {
  tarn::detail::setValuePiecesJoined(joined != 0);
}

// Returns 1 with the first break noted for the variable, or 0 with both outputs untouched. Either
// output may be null.
extern "C" int tarnValueBreakOf(uint32_t variable, size_t *offset, const char **what) {
  for (const tarn::detail::ValueBreak &b : tarn::detail::lastValueBreaks()) {
    if (b.variable != variable) continue;
    if (offset != nullptr) *offset = b.offset;
    if (what != nullptr) *what = b.what;
    return 1;
  }
  return 0;
}
