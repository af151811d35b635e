#include "value_pieces.h"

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
