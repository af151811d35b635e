// One piece of the input: matched, reported and counted.
#ifndef LOGMATCH_SCAN_H
#define LOGMATCH_SCAN_H

#include <cstddef>
#include <string_view>

#include "matcher.h"
#include "report.h"

namespace logmatch {

// A read takes at most 4094 characters: fgets with a limit of 4095 into a
// 4096-byte buffer.
constexpr int kBufferSize = 4096;
constexpr int kReadLimit = kBufferSize - 1;
constexpr size_t kPieceMax = kReadLimit - 1;

struct Counts {
  int line = 0;
  int match = 0;
};

// Everything a reader hands its pieces to.
struct Scan {
  LineMatcher &matcher;
  Report &report;
  Counts counts;
};

// scanPiece counts the piece as a line and reports it when it matches. The
// subject ends at the piece's first NUL.
void scanPiece(Scan &scan, std::string_view piece);

}  // namespace logmatch

#endif  // LOGMATCH_SCAN_H
