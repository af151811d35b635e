// Reading the input into pieces of at most 4094 characters: up to and
// including a newline, the rest of the file at its end. The program is built
// with one of two readers: block_reader.cpp, which reads large blocks and
// hands the matcher only the pieces that hold the pattern's literal, and
// line_reader.cpp, the plain reference form with fgets on every piece.
#ifndef LOGMATCH_READER_H
#define LOGMATCH_READER_H

#include "scan.h"

namespace logmatch {

// The engine the reader's matcher should use.
extern const Engine kReaderEngine;

// scanInput hands every piece of the open file `fd` (owned by the caller) to
// the scan. `re` and `code` are the pattern as given and as compiled. The
// result is 0 at the end of the file or the errno of a failed read; a piece
// cut short by a failed read is not scanned, as fgets drops it.
int scanInput(int fd, const char *re, const pcre2_code *code, Scan &scan);

}  // namespace logmatch

#endif  // LOGMATCH_READER_H
