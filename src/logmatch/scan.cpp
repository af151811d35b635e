#include "scan.h"

#include <algorithm>
#include <cstdio>

namespace logmatch {

void scanPiece(Scan &scan, std::string_view piece) {
  scan.counts.line++;
  // The subject ends at the first NUL, whatever the read took in past it.
  const std::string_view subject = piece.substr(0, std::min(piece.find('\0'), piece.size()));
  const int ret = scan.matcher.match(subject);
  if (ret == PCRE2_ERROR_NOMATCH) return;
  reportMatch(scan.report, scan.counts.line, ret, subject, scan.matcher.matchData());
  scan.counts.match++;
  if (ret < PCRE2_ERROR_NOMATCH) {
    if (scan.counts.errors < kErrorLinesMax) reportMatchError(scan.counts.line, ret);
    scan.counts.errors++;
  }
}

void reportMatchError(long long line, int code) {
  // 256 bytes hold every message the library has.
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(code, message, sizeof message);
  fprintf(stderr, "logmatch: line %lld: match error %d: %s\n", line, code,
          reinterpret_cast<const char *>(message));
}

void reportMatchErrorCount(long long errors) {
  if (errors > kErrorLinesMax) {
    fprintf(stderr, "logmatch: %lld lines met a match error, the first %lld shown\n", errors,
            kErrorLinesMax);
  }
}

}  // namespace logmatch
