// Reading the input into pieces of at most 4094 characters: up to and
// including a newline, the rest of the input at its end. The program is built
// with one of two readers: block_reader.cpp, which reads large blocks and
// hands the matcher only the pieces that hold the pattern's literal, and
// line_reader.cpp, the plain reference form with fgets on every piece.
#ifndef LOGMATCH_READER_H
#define LOGMATCH_READER_H

#include <sys/types.h>

#include "scan.h"

namespace logmatch {

// The engine the reader's matchers should use.
extern const Engine kReaderEngine;

struct Input {
  int fd;           // the caller's
  bool positional;  // read at offsets (a regular file); else in sequence
  off_t base;       // where the input starts; offsets are reported from it
};

// A range starts at a line start (or the input's start) and ends with the
// first newline at or after `limit` - 1, or with the input when unbounded.
// Ranges cut at the same limit meet exactly, whatever their lines' lengths.
struct Range {
  off_t begin;
  off_t limit;
  bool bounded;
};

// scanRange hands every piece of the range to the scan, calling its blockDone
// between blocks. `re` and `code` are the pattern as given and as compiled.
// The result is 0 at the end of the range or the errno of a failed read; a
// piece cut short by a failed read is not scanned, as fgets drops it.
int scanRange(const Input &input, const Range &range, const char *re, const pcre2_code *code,
              Scan &scan);

}  // namespace logmatch

#endif  // LOGMATCH_READER_H
