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

// Past 2^31 lines a log is large, not impossible.
struct Counts {
  long long line = 0;
  long long match = 0;   // pieces reported, matcher errors included
  long long errors = 0;  // pieces on which the matcher failed
};

// Only the first matcher errors get a line of their own; the rest are counted.
constexpr long long kErrorLinesMax = 20;

// Everything a reader hands its pieces to.
struct Scan {
  LineMatcher &matcher;
  Report &report;
  Counts counts;
};

// scanPiece counts the piece as a line and reports it when it matches. The
// subject ends at the piece's first NUL.
void scanPiece(Scan &scan, std::string_view piece);

// reportMatchError prints the line for a matcher error on standard error.
void reportMatchError(long long line, int code);

// reportMatchErrorCount prints how many pieces met a matcher error in all,
// when there were more than got a line.
void reportMatchErrorCount(long long errors);

}  // namespace logmatch

#endif  // LOGMATCH_SCAN_H
