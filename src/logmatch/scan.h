// One piece of the input: matched (once, or for every match), written to the
// range's output and counted.
#ifndef LOGMATCH_SCAN_H
#define LOGMATCH_SCAN_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "matcher.h"
#include "report.h"

namespace logmatch {

// A read takes at most 4094 characters: fgets with a limit of 4095 into a
// 4096-byte buffer.
constexpr int kBufferSize = 4096;
constexpr int kReadLimit = kBufferSize - 1;
constexpr size_t kPieceMax = kReadLimit - 1;

// Only the first matcher errors get a line of their own; the rest are counted.
constexpr long long kErrorLinesMax = 20;

enum class Format { text, json };

struct ScanSettings {
  Format format = Format::text;
  bool allMatches = false;
  const PatternInfo *pattern = nullptr;
};

// Everything a reader hands its pieces to: one per range being scanned.
struct Scan {
  const ScanSettings &settings;
  LineMatcher &matcher;
  RangeOutput &out;
  Totals counts;
  // Called by the reader after each block it has scanned; may write out and
  // empty `out`.
  std::function<void(Scan &)> blockDone;
};

// scanPiece counts the piece as a line and reports it when it matches. The
// subject ends at the piece's first NUL. `offset` is the piece's place in the
// input.
void scanPiece(Scan &scan, std::string_view piece, long long offset);

// Counts pieces that cannot match.
inline void skipPieces(Scan &scan, long long pieces) { scan.counts.lines += pieces; }

// reportMatchError prints the line for a matcher error on standard error.
void reportMatchError(long long line, int code);

// reportMatchErrorCount prints how many pieces met a matcher error in all,
// when there were more than got a line.
void reportMatchErrorCount(long long errors);

}  // namespace logmatch

#endif  // LOGMATCH_SCAN_H
