// Values in pieces: a value element whose text the document splits into
// several text and CDATA nodes, or interrupts with markup. For programs that
// need a value whole; not part of the library's public interface.
#ifndef TARN_MESSAGE_VALUE_PIECES_H
#define TARN_MESSAGE_VALUE_PIECES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::detail {

// setValuePiecesJoined turns joining on or off for the calling thread's
// later parseTarnMessage calls (off by default, the specified reading: the
// first non-blank piece alone). While on, a variable's value is its value
// element's non-blank text and CDATA pieces joined in order, up to the first
// node that is neither (a comment, a processing instruction, an element or
// an entity reference); such a node is noted in lastValueBreaks().
void setValuePiecesJoined(bool joined);
bool valuePiecesJoined();

struct ValueBreak {
  uint32_t variable;  // the variable's position in the list, from 0
  size_t offset;      // characters of the value before the node
  const char *what;   // "a comment", "an element", ...
};

// lastValueBreaks lists, for the calling thread's latest parseTarnMessage
// while joining was on, each value that markup interrupted; empty otherwise.
const std::vector<ValueBreak> &lastValueBreaks();

// For the decoder.
void clearValueBreaks();
void noteValueBreak(const ValueBreak &at);

}  // namespace tarn::detail

#endif  // TARN_MESSAGE_VALUE_PIECES_H
