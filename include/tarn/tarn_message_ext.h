// Reading a peer's values whole and printing a peer's bytes safely: for the
// programs built on the library, beyond the message records' own API.
#ifndef TARN_TARN_MESSAGE_EXT_H
#define TARN_TARN_MESSAGE_EXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

// tarnSetValuePiecesJoined turns joining on (non-zero) or off (0) for the
// calling thread's later parseTarnMessage calls; it is off by default, which
// reads a value as its first non-blank piece alone. While on, a variable's
// value is its value element's non-blank text and CDATA pieces joined in
// order, up to the first node that is neither (a comment, a processing
// instruction, an element or an entity reference).
void tarnSetValuePiecesJoined(int joined);

// tarnValueBreakOf returns 1 when such a node cut short the value of the
// variable at position variable (from 0) in the calling thread's latest
// parseTarnMessage while joining was on, and 0 otherwise. On 1, *offset holds
// the characters of the value before the node and *what a static text that
// names it ("a comment", "an element", ...); either pointer may be null.
int tarnValueBreakOf(uint32_t variable, size_t *offset, const char **what);

// tarnEscapeControls writes the length bytes at bytes into out (size bytes,
// the terminating NUL included) with every control byte as \xHH: the C0
// controls but tab, DEL, the C1 controls and each byte of a sequence that is
// not UTF-8. Returns the length of the whole escaped text, which is cut to
// fit out as snprintf cuts; out may be null when size is 0.
size_t tarnEscapeControls(const char *bytes, size_t length, char *out, size_t size);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif  // TARN_TARN_MESSAGE_EXT_H
